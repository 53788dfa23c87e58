#pragma once

#include <string>

namespace platform {

// Writes one diagnostic line (a line feed is added) where a developer can
// see it: stderr on POSIX, the debugger output on Windows. Never fails.
void WriteDebugLine(const std::string& line);

// True where those lines reach only a debugger (Windows), false where they
// are the user's terminal or journal (stderr).
bool DebugLogReachesOnlyADebugger();

}  // namespace platform
