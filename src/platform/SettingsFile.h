// The user's settings file, which the bridge reads at start and never writes.
#pragma once

#include <string>

namespace platform {

// $XDG_CONFIG_HOME/quorvane-bridge/bridge.conf (by default under ~/.config)
// on POSIX systems, %APPDATA%\Quorvane Bridge\bridge.conf on Windows; empty
// when no such folder can be named.
std::string SettingsFilePath();

// The whole text of the file at `path`; false when there is none or it
// cannot be read.
bool ReadSettingsFile(const std::string& path, std::string& text);

}  // namespace platform
