// The port parser on arbitrary bytes: the first byte picks a chunk size, and
// the events must be the same as when the stream arrives whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"
#include "support/WindowQueue.h"

namespace {

std::string Parse(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  static TestWindow window;
  static BusFunctions bus = fakebus::Table();
  MidiPortLink link(window.handle(), bus);
  std::string seen;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t count = std::min(chunk, size - at);
    OnPortData(0, data + at, static_cast<std::int32_t>(count), &link);
    // Drain as we go so long inputs never reach the queue bound.
    for (auto& event : window.Drain()) {
      if (event->isSysex && (event->sysex.size() > kMaxSysexBytes || event->sysex.front() != '\xF0' ||
                             event->sysex.back() != '\xF7')) {
        std::abort();
      }
      seen += event->isSysex ? "S" + event->sysex : "M" + std::to_string(event->message);
      seen += '\n';
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  if (Parse(data + 1, size - 1, size) != Parse(data + 1, size - 1, chunk)) std::abort();
  return 0;
}
