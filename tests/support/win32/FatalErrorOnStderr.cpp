// Takes the place of the platform's error box in unit tests of the Windows
// build (an object file wins over the library's): the text goes to stderr, as
// on Linux, where the tests read it. The box itself is a whole-process test.
#include <cstdio>

#include "platform/FatalError.h"

namespace platform {

void ShowFatalError(const char* text, const char*) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace platform
