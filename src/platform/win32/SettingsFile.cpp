#include "platform/SettingsFile.h"

#include <windows.h>

namespace platform {

std::string SettingsFilePath() {
  char appData[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableA("APPDATA", appData, sizeof appData);
  if (length == 0 || length >= sizeof appData) return "";
  return std::string(appData, length) + "\\Quorvane Bridge\\bridge.conf";
}

bool ReadSettingsFile(const std::string& path, std::string& text) {
  constexpr DWORD kMaxBytes = 64 * 1024;
  text.clear();
  if (path.empty()) return false;
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr) || text.size() + got > kMaxBytes) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(chunk, got);
  }
  ::CloseHandle(file);
  if (!ok) text.clear();
  return ok;
}

}  // namespace platform
