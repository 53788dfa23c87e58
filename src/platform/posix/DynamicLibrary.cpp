#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <utility>

namespace platform {

std::string DynamicLibrary::ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  const std::string executable(path, static_cast<std::size_t>(length));
  return executable.substr(0, executable.rfind('/') + 1);
}

DynamicLibrary DynamicLibrary::Open(const std::string& name, Search search) {
  if (search == Search::Default) {
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return DynamicLibrary(handle);
    // The loader applies the RUNPATH of dlopen's caller; under a sanitizer
    // that caller is the sanitizer's interceptor, so the executable's own
    // directory is tried by hand.
    const std::string directory = ExecutableDirectory();
    if (directory.empty()) return DynamicLibrary();
    return DynamicLibrary(::dlopen((directory + name).c_str(), RTLD_NOW | RTLD_LOCAL));
  }
  // Only the system's own library directories: neither LD_LIBRARY_PATH nor
  // the executable's directory can substitute a library of this kind.
  static const char* const kSystemDirectories[] = {
#ifdef QUORVANE_LIBRARY_ARCHITECTURE
      "/usr/lib/" QUORVANE_LIBRARY_ARCHITECTURE "/",
      "/lib/" QUORVANE_LIBRARY_ARCHITECTURE "/",
#endif
      "/usr/lib/",
      "/lib/",
      "/usr/lib64/",
      "/lib64/"};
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
