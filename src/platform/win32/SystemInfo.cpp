/*
 * Answers questions about the system and the running executable: locale, Windows version,
 * processor architecture and file version. The functions share no state and signal failure in
 * their result, with an empty string, "Unknown" or false. Both architecture functions draw on one
 * set of codes, so their answers can be compared.
 */
#include "platform/SystemInfo.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/win32/WideText.h"

namespace platform {

std::string UserLocaleName() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 0) return {};
  return win32::WideToUtf8(name);
}

std::string OsName() { return "Windows"; }

// RtlGetVersion answers with the real version: GetVersionEx is shimmed to the
// version the manifest declares support for.
std::string OsVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll is mapped into every Windows process, so its handle is only looked up and needs no
  // FreeLibrary.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto rtlGetVersion =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtlGetVersion == nullptr) return {};
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion(&info) != 0) return {};
  unsigned long major = info.dwMajorVersion;
  // Windows 11 still reports itself as 10; its builds start at 22000.
  if (major == 10 && info.dwBuildNumber >= 22000) major = 11;
  char text[64];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu", major, static_cast<unsigned long>(info.dwMinorVersion),
                static_cast<unsigned long>(info.dwBuildNumber));
  return text;
}

std::string ArchitectureCodeForMachine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64" || machine == "AMD64") return "AMD64";
  if (machine == "aarch64" || machine == "arm64" || machine == "ARM64") return "ARM64";
  // The second character is left open: i386 and i686 both give IA32.
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "IA32";
  // Must follow the ARM64 test, because "arm64" starts with "arm" too; "armv7l" ends up here.
  if (machine.rfind("arm", 0) == 0 || machine == "ARM") return "ARM";
  return "Unknown";
}

// The machine's own processor, also when this process runs emulated on it.
std::string ProcessorArchitecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "IA32";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    default:
      return "Unknown";
  }
}

// Writes to version only after every check has passed, so on false the caller's value is
// unchanged.
bool ReadExecutableVersion(FileVersion& version) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const DWORD size = ::GetFileVersionInfoSizeW(path, nullptr);
  if (size == 0) return false;
  std::vector<unsigned char> data(size, 0);
  if (!::GetFileVersionInfoW(path, 0, size, data.data())) return false;
  void* block = nullptr;
  UINT blockSize = 0;
  if (!::VerQueryValueW(data.data(), L"\\", &block, &blockSize) || block == nullptr ||
      blockSize < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  // Points into data, so the fields are copied out before the buffer goes.
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
  // Each 32-bit half packs two 16-bit numbers, the higher one first: 0x00010002 and 0x00030004
  // give 1.2.3.4.
  version.major = HIWORD(fixed->dwFileVersionMS);
  version.minor = LOWORD(fixed->dwFileVersionMS);
  version.patch = HIWORD(fixed->dwFileVersionLS);
  version.build = LOWORD(fixed->dwFileVersionLS);
  return true;
}

}  // namespace platform
