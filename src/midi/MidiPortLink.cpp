#include "midi/MidiPortLink.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

MidiPortLink* gMidiPortLink = nullptr;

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

MidiPortLink::MidiPortLink(platform::WindowHandle window, const BusFunctions& bus)
    : window(window), post(&PostMidiEvent), sendBuffer(std::make_unique<std::uint8_t[]>(kMaxSysexBytes)), bus(bus) {}

std::unique_ptr<MidiEvent> MakeShortEvent(const std::uint8_t* bytes, std::size_t count) {
  auto event = std::make_unique<MidiEvent>();
  for (std::size_t i = 0; i < count && i < 3; ++i) event->message |= std::uint32_t{bytes[i]} << (8 * i);
  return event;
}

void MidiPortLink::PostShort(std::uint32_t message, platform::WindowHandle target) {
  auto event = std::make_unique<MidiEvent>();
  event->message = message;
  post(target, WM_MIDI_FROM_PORT, std::move(event));
}

void MidiPortLink::PostSysex(platform::WindowHandle target) {
  auto event = std::make_unique<MidiEvent>();
  event->isSysex = true;
  event->sysex = std::move(sysexBuffer);
  post(target, WM_MIDI_FROM_PORT, std::move(event));
}

void MidiPortLink::EndSysex() {
  inSysex = false;
  sysexOverflow = false;
  sysexBuffer = std::string();
}

void MidiPortLink::ParseMidiBytes(const std::uint8_t* bytes, std::size_t count, platform::WindowHandle target) {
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
      PostShort(b, target);
      continue;
    } else {
      if (inSysex) {
        if (b == 0xF7) {
          // The F7 must fit as well: the limit counts both ends.
          if (!sysexOverflow && sysexBuffer.size() < kMaxSysexBytes) {
            sysexBuffer.push_back(static_cast<char>(b));
            PostSysex(target);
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
      PostShort(message, target);
    }
  }
}

void OnPortData(std::uint64_t, const std::uint8_t* bytes, std::int32_t count, void* user) {
  if (user == nullptr || bytes == nullptr || count <= 0) return;
  auto* link = static_cast<MidiPortLink*>(user);
  link->ParseMidiBytes(bytes, static_cast<std::size_t>(count), link->window);
}

namespace {

// Two characters read as strtol reads them in base 16: leading blanks, a
// sign, digits up to the first other character, 0 without digits.
std::uint8_t HexPairValue(char high, char low) {
  const char pair[3] = {high, low, '\0'};
  return static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF);
}

}  // namespace

namespace {

// On the project's own bus a connection whose server has gone takes nothing
// more: the handle is cleared (unless the watcher has already put a new one
// in its place), so what follows is dropped until the port is connected
// again. Any other bus library's answer means nothing to the bridge.
// A stamped message goes by its age where the bus takes one.
void SendToPort(MidiPortLink& link, std::uint64_t connection, const std::uint8_t* bytes, std::uint32_t count,
                platform::ArrivalTime arrival) {
  const std::int32_t result = link.bus.SendAt && arrival != platform::ArrivalTime{}
                                  ? link.bus.SendAt(connection, bytes, count,
                                                    platform::AgeMicroseconds(arrival, platform::MonotonicClock::now()))
                                  : link.bus.Send(connection, bytes, count);
  if (link.bus.TellsState() && result == BMIDI_NO_SERVER) link.connection.compare_exchange_strong(connection, 0);
}

}  // namespace

void WriteEventToPort(MidiPortLink& link, std::unique_ptr<MidiEvent> event) {
  const std::uint64_t connection = link.connection.load();
  if (connection == 0) return;
  if (!event->isSysex) {
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(event->message),
                                   static_cast<std::uint8_t>(event->message >> 8),
                                   static_cast<std::uint8_t>(event->message >> 16)};
    const unsigned length = MidiMessageLength(bytes[0]);
    if (length == 0) return;
    SendToPort(link, connection, bytes, length, event->arrival);
    return;
  }
  const std::size_t n = event->sysex.size() / 2;
  if (n == 0 || n > kMaxSysexBytes) return;
  for (std::size_t i = 0; i < n; ++i) link.sendBuffer[i] = HexPairValue(event->sysex[2 * i], event->sysex[2 * i + 1]);
  SendToPort(link, connection, link.sendBuffer.get(), static_cast<std::uint32_t>(n), event->arrival);
}
