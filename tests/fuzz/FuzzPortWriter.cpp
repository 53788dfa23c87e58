// The port writer on arbitrary system-exclusive text and short messages:
// never more than one send per event, never more bytes than fit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BusFunctions bus = fakebus::Table();
  fakebus::Reset();
  MidiPortLink link(nullptr, bus);
  link.connection = 1;
  auto event = std::make_unique<MidiEvent>();
  if (size >= 4 && data[0] == 0) {
    event->message = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16;
  } else {
    event->isSysex = true;
    event->sysex.assign(reinterpret_cast<const char*>(data), size);
  }
  const bool isSysex = event->isSysex;
  WriteEventToPort(link, std::move(event));
  const auto& sends = fakebus::state().sends;
  if (sends.size() > 1) std::abort();
  if (!sends.empty() && sends[0].size() != (isSysex ? size / 2 : MidiMessageLength(data[1]))) std::abort();
  return 0;
}
