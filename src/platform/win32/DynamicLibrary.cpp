/*
 * Owns a loaded module's handle: Open loads the library, Symbol looks up its exports, and the
 * destructor frees it unless Release came first. A failed load leaves a null handle, for which
 * Symbol returns null.
 */
#include "platform/DynamicLibrary.h"

#include <windows.h>

#include <utility>

namespace platform {

DynamicLibrary DynamicLibrary::Open(const std::string& name, Search search) {
  if (search == Search::Default) return DynamicLibrary(::LoadLibraryA(name.c_str()));
  // System32 only: a copy beside the executable or on PATH never substitutes a system library.
  return DynamicLibrary(::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The self-check above matters here: a self-move would free the library and then keep its dead
    // handle.
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// Forgets the handle without FreeLibrary, so the module stays loaded.
void DynamicLibrary::Release() { handle_ = nullptr; }

std::string DynamicLibrary::ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut short.
  if (length == 0 || length >= MAX_PATH) return "";
  std::string directory(path, length);
  const auto slash = directory.find_last_of("\\/");
  return slash == std::string::npos ? "" : directory.substr(0, slash);
}

}  // namespace platform
