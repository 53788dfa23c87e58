/*
 * Reports the message locale, the operating system, the processor and the program's version from
 * the environment, uname and build-time macros. Failure shows as an empty string, Unknown or
 * false.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace platform {

// POSIX precedence for the language of messages; an empty variable counts as unset.
std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

std::string OsName() { return "Linux"; }

std::string OsVersion() {
  utsname info{};
  if (uname(&info) != 0) return {};
  return info.release;
}

std::string ArchitectureCodeForMachine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "AMD64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  // Four characters, an i first and 86 at the end: i386 and i686 match, while x86 is too short.
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "IA32";
  // Tested after arm64, which has the same prefix and would otherwise come out as ARM.
  if (machine.rfind("arm", 0) == 0) return "ARM";
  return "Unknown";
}

std::string ProcessorArchitecture() {
  utsname info{};
  if (uname(&info) != 0) return "Unknown";
  return ArchitectureCodeForMachine(info.machine);
}

bool ReadExecutableVersion(FileVersion& version) {
#if defined(QUORVANE_VERSION_MAJOR) && defined(QUORVANE_VERSION_MINOR) && defined(QUORVANE_VERSION_PATCH) && \
    defined(QUORVANE_VERSION_TWEAK)
  // Linux executables carry no version resource; the build stamps it in.
  version.major = QUORVANE_VERSION_MAJOR;
  version.minor = QUORVANE_VERSION_MINOR;
  version.patch = QUORVANE_VERSION_PATCH;
  version.build = QUORVANE_VERSION_TWEAK;
  return true;
#else
  (void)version;
  return false;
#endif
}

}  // namespace platform
