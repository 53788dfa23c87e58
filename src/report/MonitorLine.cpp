/*
 * Formats one monitor entry as a line of text: time, direction, source for messages bound for the
 * port, then hex and name from MidiName.h.
 */
#include "report/MonitorLine.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "report/MidiName.h"

std::string MonitorLine(const MonitorEntry& entry) {
  const std::int64_t micros = entry.unixMicros;
  // Seconds since midnight UTC: 3661234567 us gives 3661, printed as 01:01:01.234.
  const std::int64_t secondOfDay = micros / 1000000 % 86400;
  char time[40];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", static_cast<int>(secondOfDay / 3600),
                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                static_cast<int>(micros / 1000 % 1000));
  std::string line = time;
  if (entry.direction == MidiDirection::FromPort) {
    line += "  port -> network";
  } else {
    line += "  network -> port  from ";
    switch (entry.source.kind) {
      case MidiSource::Kind::Udp: {
        // The highest byte comes first: 0xC0A80005 prints as 192.168.0.5.
        const std::uint32_t a = entry.source.id;
        line += std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) +
                "." + std::to_string(a & 0xFF);
        break;
      }
      case MidiSource::Kind::Usb:
        line += "USB " + UsbSourceName(entry.source.id);
        break;
      case MidiSource::Kind::None:
        line += "?";
        break;
    }
  }
  // Passing both lengths lets a shortened message end in " ..." while its name can still give the
  // full size.
  line +=
      "  " + MidiHex(entry.bytes, entry.kept, entry.length) + "  " + MidiName(entry.bytes, entry.kept, entry.length);
  return line + "\n";
}
