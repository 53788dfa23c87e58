#include "platform/Semaphore.h"

#include <semaphore.h>

#include <cerrno>
#include <stdexcept>

namespace platform {
namespace {

sem_t* Of(unsigned char* storage) { return reinterpret_cast<sem_t*>(storage); }

}  // namespace

static_assert(sizeof(sem_t) <= 64, "the storage holds a sem_t");

Semaphore::Semaphore() {
  if (sem_init(Of(storage_), 0, 0) != 0) throw std::runtime_error("unable to create a semaphore");
}

Semaphore::~Semaphore() { sem_destroy(Of(storage_)); }

void Semaphore::Release() { sem_post(Of(storage_)); }

void Semaphore::Acquire() {
  while (sem_wait(Of(storage_)) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
