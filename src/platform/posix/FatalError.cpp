#include "platform/FatalError.h"

#include <cstdio>

namespace platform {

// No desktop box on Linux: the text goes to the terminal or the service log.
void ShowFatalError(const char* text, const char*) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace platform
