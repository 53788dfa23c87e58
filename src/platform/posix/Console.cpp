/*
 * Writes text by its length, embedded zero bytes included, and flushes so it appears at once.
 */
#include "platform/Console.h"

#include <cstdio>

namespace platform {

void WriteToConsole(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteErrorToConsole(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
