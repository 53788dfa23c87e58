// Text a user asked for on the command line (usage, version).
#pragma once

#include <string>

namespace platform {

// Writes the text as it is to the standard output on POSIX systems.
void WriteToConsole(const std::string& text);

}  // namespace platform
