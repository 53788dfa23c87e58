// Facts about the machine and the running program, for usage reports.
// Each query gives an empty text or false when the system cannot answer.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The user's locale name as the system reports it, e.g. "de-DE" on Windows
// or "de_DE.UTF-8" on POSIX systems.
std::string UserLocaleName();

// "Windows", "Linux", ...
std::string OsName();

// Dotted version of the running kernel or OS release.
std::string OsVersion();

// One of "IA32", "ARM", "AMD64", "ARM64", "Unknown".
std::string ProcessorArchitecture();

// The code for a machine name as `uname -m` prints it ("x86_64" gives "AMD64").
std::string ArchitectureCodeForMachine(const std::string& machine);

// The four parts of the running program's file version.
struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  std::uint16_t build = 0;
};
bool ReadExecutableVersion(FileVersion& version);

}  // namespace platform
