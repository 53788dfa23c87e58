#include "platform/SettingsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::string SettingsFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset, as desktop programs treat it.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/quorvane-bridge/bridge.conf";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.config/quorvane-bridge/bridge.conf";
}

bool ReadSettingsFile(const std::string& path, std::string& text) {
  // A settings file is a few lines; anything larger is not one.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  text.clear();
  if (path.empty()) return false;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(file, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMaxBytes) {
      ok = false;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(file);
  if (!ok) text.clear();
  return ok;
}

}  // namespace platform
