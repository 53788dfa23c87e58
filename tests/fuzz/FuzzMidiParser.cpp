// The port parser on arbitrary bytes cut into chunks of arbitrary sizes: the
// first byte says how many of the next bytes give chunk sizes (used in
// turn), and the events must be the same as when the stream arrives whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"

namespace {

std::string* seen = nullptr;

// Records each event and frees it, as the window thread would; no queue
// bound, so long inputs are compared whole.
bool Record(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent> event) {
  if (event->isSysex &&
      (event->sysex.size() > kMaxSysexBytes || event->sysex.front() != '\xF0' || event->sysex.back() != '\xF7')) {
    std::abort();
  }
  *seen += event->isSysex ? "S" + event->sysex : "M" + std::to_string(event->message);
  *seen += '\n';
  return true;
}

// Chunk sizes in turn; an empty list parses everything at once.
std::string Parse(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& sizes) {
  static BusFunctions bus = fakebus::Table();
  MidiPortLink link(nullptr, bus);
  link.post = &Record;
  std::string events;
  seen = &events;
  for (std::size_t at = 0, turn = 0; at < size; ++turn) {
    const std::size_t chunk = sizes.empty() ? size : sizes[turn % sizes.size()];
    const std::size_t count = std::min(chunk, size - at);
    OnPortData(0, data + at, static_cast<std::int32_t>(count), &link);
    at += count;
  }
  seen = nullptr;
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i <= count; ++i) sizes.push_back(1 + data[i] % 64);
  if (sizes.empty()) sizes.push_back(1);
  const std::uint8_t* stream = data + 1 + count;
  const std::size_t length = size - 1 - count;
  if (Parse(stream, length, {}) != Parse(stream, length, sizes)) std::abort();
  return 0;
}
