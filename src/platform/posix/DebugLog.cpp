#include "platform/DebugLog.h"

#include <cstdio>

namespace platform {

void WriteDebugLine(const std::string& line) {
  // One write per line so that lines of different threads do not interleave.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
