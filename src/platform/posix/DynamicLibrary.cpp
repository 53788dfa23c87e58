#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

DynamicLibrary DynamicLibrary::Open(const std::string& name, Search search) {
  if (search == Search::Default) return DynamicLibrary(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
  // Only the system's own library directories: neither LD_LIBRARY_PATH nor
  // the executable's directory can substitute a library of this kind.
  static const char* const kSystemDirectories[] = {
#ifdef QUORVANE_LIBRARY_ARCHITECTURE
      "/usr/lib/" QUORVANE_LIBRARY_ARCHITECTURE "/", "/lib/" QUORVANE_LIBRARY_ARCHITECTURE "/",
#endif
      "/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/"};
  for (const char* directory : kSystemDirectories) {
    std::string path = std::string(directory) + name;
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return DynamicLibrary(handle);
  }
  return DynamicLibrary();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void DynamicLibrary::Release() { handle_ = nullptr; }

}  // namespace platform
