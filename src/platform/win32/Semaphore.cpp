#include "platform/Semaphore.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

HANDLE Of(const unsigned char* storage) {
  HANDLE handle = nullptr;
  std::memcpy(&handle, storage, sizeof handle);
  return handle;
}

}  // namespace

Semaphore::Semaphore() {
  HANDLE handle = ::CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
  if (handle == nullptr) throw std::runtime_error("unable to create a semaphore");
  std::memcpy(storage_, &handle, sizeof handle);
}

Semaphore::~Semaphore() { ::CloseHandle(Of(storage_)); }

void Semaphore::Release() { ::ReleaseSemaphore(Of(storage_), 1, nullptr); }

void Semaphore::Acquire() { ::WaitForSingleObject(Of(storage_), INFINITE); }

}  // namespace platform
