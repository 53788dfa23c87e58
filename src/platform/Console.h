// Text a user asked for on the command line (usage, version), or the usage
// for a command line that is not understood.
#pragma once

#include <string>

namespace platform {

// Writes the text as it is to the standard output on POSIX systems.
void WriteToConsole(const std::string& text);

// The same for a command line the bridge does not understand: the standard
// error on POSIX systems.
void WriteErrorToConsole(const std::string& text);

}  // namespace platform
