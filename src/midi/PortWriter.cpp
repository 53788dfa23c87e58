#include "midi/PortWriter.h"

#include "midi/MidiPortLink.h"
#include "platform/Time.h"

namespace {

// On the project's own bus a connection whose server has gone takes nothing
// more: the handle is cleared (unless the watcher has already put a new one
// in its place), so what follows is dropped until the port is connected
// again. Any other bus library's answer means nothing to the bridge.
// A stamped message goes by its age where the bus takes one.
void SendToPort(std::atomic<std::uint64_t>& connection, const BusFunctions& bus, std::uint64_t current,
                const std::uint8_t* bytes, std::uint32_t count, platform::ArrivalTime arrival) {
  const std::int32_t result =
      bus.SendAt && arrival != platform::ArrivalTime{}
          ? bus.SendAt(current, bytes, count, platform::AgeMicroseconds(arrival, platform::MonotonicClock::now()))
          : bus.Send(current, bytes, count);
  if (bus.ReportsState() && result == BMIDI_NO_SERVER) connection.compare_exchange_strong(current, 0);
}

}  // namespace

void PortWriter::Write(const MidiEvent& event, std::atomic<std::uint64_t>& connection, const BusFunctions& bus) {
  const std::uint64_t current = connection.load();
  if (current == 0) return;
  if (!event.isSysex) {
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(event.message),
                                   static_cast<std::uint8_t>(event.message >> 8),
                                   static_cast<std::uint8_t>(event.message >> 16)};
    const unsigned length = MidiMessageLength(bytes[0]);
    if (length == 0) return;
    SendToPort(connection, bus, current, bytes, length, event.arrival);
    return;
  }
  // The bytes are sent as they came: no check for F0 and F7.
  const std::size_t n = event.sysex.size();
  if (n == 0 || n > kMaxSysexBytes) return;
  SendToPort(connection, bus, current, reinterpret_cast<const std::uint8_t*>(event.sysex.data()),
             static_cast<std::uint32_t>(n), event.arrival);
}

void WriteEventToPort(MidiPortLink& link, const MidiEvent& event) {
  link.writer.Write(event, link.connection, link.bus);
}

void WriteEventToPort(const MidiEvent& event) {
  if (gMidiPortLink) WriteEventToPort(*gMidiPortLink, event);
}
