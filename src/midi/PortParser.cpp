#include "midi/PortParser.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Room a system-exclusive message starts with: most are short, and one
// allocation then holds them whole.
constexpr std::size_t kSysexStartBytes = 256;

// MidiMessageLength of every byte: one load per status byte in the parser
// instead of a chain of comparisons.
constexpr auto kMessageLength = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (unsigned b = 0; b < lengths.size(); ++b) {
    lengths[b] = static_cast<std::uint8_t>(MidiMessageLength(static_cast<std::uint8_t>(b)));
  }
  return lengths;
}();

}  // namespace

PortParser::PortParser(ParsedEventRoute route) : post(route.post), endOfChunk(route.endOfChunk) {}

MidiEvent MakeShortEvent(const std::uint8_t* bytes, std::size_t count) {
  MidiEvent event;
  for (std::size_t i = 0; i < count && i < 3; ++i) event.message |= std::uint32_t{bytes[i]} << (8 * i);
  return event;
}

void PortParser::PostShort(std::uint32_t message) {
  MidiEvent event;
  event.message = message;
  if (post) post(event);
}

void PortParser::PostSysex() {
  MidiEvent event;
  event.isSysex = true;
  event.sysex = std::move(sysexBuffer);
  if (post) post(event);
}

void PortParser::Reset() {
  pending.clear();
  runningStatus = 0;
  EndSysex();
}

void PortParser::EndSysex() {
  inSysex = false;
  sysexOverflow = false;
  sysexBuffer = std::string();
}

void PortParser::ParseMidiBytes(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (inSysex) {
        // The body of a system-exclusive message, taken as a run.
        std::size_t end = i + 1;
        while (end < count && bytes[end] < 0x80) ++end;
        const std::size_t room = kMaxSysexBytes - std::min(sysexBuffer.size(), kMaxSysexBytes);
        const std::size_t run = end - i;
        sysexBuffer.append(reinterpret_cast<const char*>(bytes + i), std::min(run, room));
        if (run > room) sysexOverflow = true;
        i = end - 1;
        continue;
      }
      if (pending.empty()) {
        if (runningStatus == 0) continue;
        pending.assign(runningStatus);
        expectedLength = kMessageLength[runningStatus];
      }
      pending.push_back(b);
    } else if (b >= 0xF8) {
      // Real-time bytes may appear anywhere, even inside other messages,
      // and leave everything else as it was.
      PostShort(b);
      continue;
    } else {
      if (inSysex) {
        if (b == 0xF7) {
          // The F7 must fit as well: the limit counts both ends.
          if (!sysexOverflow && sysexBuffer.size() < kMaxSysexBytes) {
            sysexBuffer.push_back(static_cast<char>(b));
            PostSysex();
          }
          EndSysex();
          continue;
        }
        // Any other status byte cuts the message short; it is dropped whole.
        EndSysex();
      }
      if (b == 0xF0) {
        inSysex = true;
        sysexBuffer.reserve(kSysexStartBytes);
        sysexBuffer.assign(1, static_cast<char>(b));
        pending.clear();
        runningStatus = 0;
        continue;
      }
      if (b == 0xF7) {
        pending.clear();
        runningStatus = 0;
        continue;
      }
      pending.assign(b);
      expectedLength = kMessageLength[b];
      // System common messages cancel the running status.
      runningStatus = b < 0xF0 ? b : 0;
    }
    if (pending.size() == expectedLength) {
      const std::uint32_t message = pending.packed();
      pending.clear();
      PostShort(message);
    }
  }
  if (endOfChunk) endOfChunk();
}
