#pragma once

#include <string>

namespace platform {

// Writes one diagnostic line (a line feed is added) where a developer can
// see it: stderr on POSIX, the debugger output on Windows. Never fails.
void WriteDebugLine(const std::string& line);

}  // namespace platform
