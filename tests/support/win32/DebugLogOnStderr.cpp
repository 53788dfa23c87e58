// Takes the place of the platform's debugger output in the unit tests of
// the Windows build (an object file wins over the library's): the lines go
// to stderr, as on Linux, where the tests read them. The debugger output
// itself has a test of its own.
#include <cstdio>

#include "platform/DebugLog.h"

namespace platform {

void WriteDebugLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
