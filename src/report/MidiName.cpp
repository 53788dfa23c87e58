/*
 * Puts MIDI messages into words and hex for a reader. MidiName takes the kind from the status
 * byte, looking first at the channel messages and then at the system ones, and uses the small
 * helpers for channel, data bytes and note. Messages cut short are still named.
 */
#include "report/MidiName.h"

#include <cstdio>

namespace {

// The low four bits hold channels 0 to 15, shown as 1 to 16: status 0x93 gives "ch 4".
std::string Channel(std::uint8_t status) { return "ch " + std::to_string((status & 0x0F) + 1); }

// A byte beyond `count` reads as 0, so a truncated message never causes a read past the buffer.
unsigned Data(const std::uint8_t* bytes, std::size_t count, std::size_t at) {
  return at < count ? bytes[at] & 0x7F : 0;
}

}  // namespace

std::string NoteName(unsigned note) {
  static const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Note 60 gives 60 % 12 = 0, "C", and 60 / 12 - 1 = 4. The cast to int lets notes 0 to 11 reach
  // octave -1.
  return std::string(kNames[note % 12]) + std::to_string(static_cast<int>(note / 12) - 1);
}

std::string MidiHex(const std::uint8_t* bytes, std::size_t count, std::size_t total) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += pair;
  }
  if (total > count) text += " ...";
  return text;
}

std::string MidiName(const std::uint8_t* bytes, std::size_t count, std::size_t total) {
  // Also covers the default total of 0.
  if (total < count) total = count;
  if (count == 0) return "empty";
  const std::uint8_t status = bytes[0];
  const unsigned d1 = Data(bytes, count, 1), d2 = Data(bytes, count, 2);
  switch (status & 0xF0) {
    case 0x80:
      return "note-off " + Channel(status) + " " + NoteName(d1) + " vel " + std::to_string(d2);
    case 0x90:
      // Velocity 0 is a note-off by convention; the name says both.
      return (d2 == 0 ? "note-on (off) " : "note-on ") + Channel(status) + " " + NoteName(d1) + " vel " +
             std::to_string(d2);
    case 0xA0:
      return "aftertouch " + Channel(status) + " " + NoteName(d1) + " " + std::to_string(d2);
    case 0xB0:
      return "control-change " + Channel(status) + " cc " + std::to_string(d1) + " value " + std::to_string(d2);
    case 0xC0:
      return "program-change " + Channel(status) + " program " + std::to_string(d1);
    case 0xD0:
      return "channel-pressure " + Channel(status) + " " + std::to_string(d1);
    case 0xE0:
      // Two 7-bit halves, low one first, centred on 0: data 00 40 gives 64 * 128 - 8192 = 0. The
      // range is -8192 to 8191.
      return "pitch-bend " + Channel(status) + " " + std::to_string(static_cast<int>(d2 << 7 | d1) - 8192);
    default:
      break;
  }
  // Here the low four bits are part of the message type, not a channel, so the whole byte is
  // compared.
  switch (status) {
    case 0xF0:
      return "sysex " + std::to_string(total) + " bytes";
    case 0xF1:
      return "time-code " + std::to_string(d1);
    case 0xF2:
      return "song-position " + std::to_string(d2 << 7 | d1);
    case 0xF3:
      return "song-select " + std::to_string(d1);
    case 0xF6:
      return "tune-request";
    case 0xF8:
      return "clock";
    case 0xFA:
      return "start";
    case 0xFB:
      return "continue";
    case 0xFC:
      return "stop";
    case 0xFE:
      return "active-sensing";
    case 0xFF:
      return "reset";
    default:
      return status < 0x80 ? "data without status" : "undefined";
  }
}
