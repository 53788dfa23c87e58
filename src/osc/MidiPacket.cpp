/*
 * Encodes one event as a single OSC message in the caller's buffer. The buffer is larger than the
 * packet, so only the returned number of bytes may be sent.
 */
#include "osc/MidiPacket.h"

#include <osc/OscOutboundPacketStream.h>

#include <string>

std::size_t BuildMidiPacket(const MidiEvent& event, std::vector<char>& buffer) {
  if (!event.isSysex) {
    buffer.assign(64, 0);
    osc::OutboundPacketStream packet(buffer.data(), buffer.size());
    packet << osc::BeginMessage("/midi") << osc::MidiMessage(event.message) << osc::EndMessage;
    return packet.Size();
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t n = event.sysex.size();
  std::string text(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(event.sysex[i]);
    text[2 * i] = kDigits[byte >> 4];
    text[2 * i + 1] = kDigits[byte & 0x0F];
  }
  // The 64 spare bytes cover address, type tag, terminator and padding: six bytes become 12 digits
  // and a 28-byte packet in a 76-byte buffer.
  buffer.assign(2 * n + 64, 0);
  osc::OutboundPacketStream packet(buffer.data(), buffer.size());
  packet << osc::BeginMessage("/sysex") << text.c_str() << osc::EndMessage;
  return packet.Size();
}
