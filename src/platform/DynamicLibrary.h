// A library loaded at run time: move-only owner of the handle.
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
 public:
  enum class Search {
    Default,     // the system's standard search order, the executable's directory included
    SystemOnly,  // the system's library directories only, never the executable's directory
  };

  DynamicLibrary() = default;
  static DynamicLibrary Open(const std::string& name, Search search);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  explicit operator bool() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

  template <typename Function>
  Function Get(const char* name) const {
    return reinterpret_cast<Function>(Symbol(name));
  }

  // The directory of the running executable, with a trailing separator;
  // empty when the system cannot tell.
  static std::string ExecutableDirectory();

  // Keeps the library loaded for the rest of the process and forgets the handle.
  void Release();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform
