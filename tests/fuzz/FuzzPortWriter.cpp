// The port writer on arbitrary system-exclusive text, decoded as the inbound
// dispatch decodes it, and on short messages: never more than one send per
// event, never more bytes than fit, and each byte what strtol reads from its
// pair of characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "midi/MidiPortLink.h"
#include "osc/SysexText.h"
#include "support/FakeBus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BusFunctions bus = fakebus::Table();
  fakebus::Reset();
  MidiPortLink link(bus, {});
  link.connection = 1;
  MidiEvent event;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (size >= 4 && data[0] == 0) {
    event.message = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16;
  } else {
    event.isSysex = true;
    event.sysex = SysexBytesFromText(text);
  }
  const bool isSysex = event.isSysex;
  WriteEventToPort(link, event);
  const auto& sends = fakebus::state().sends;
  if (sends.size() > 1) std::abort();
  if (!sends.empty() && sends[0].size() != (isSysex ? size / 2 : MidiMessageLength(data[1]))) std::abort();
  if (isSysex && !sends.empty()) {
    for (std::size_t i = 0; i < sends[0].size(); ++i) {
      const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
      if (sends[0][i] != static_cast<char>(std::strtol(pair, nullptr, 16) & 0xFF)) std::abort();
    }
  }
  return 0;
}
