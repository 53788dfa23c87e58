#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Time.h"

// The largest system-exclusive message, F0 and F7 included, passed either way.
constexpr std::size_t kMaxSysexBytes = 32000;

// Where a message from the network came from, for the monitor: a UDP app's
// IPv4 address (host order) or a USB connection's number.
struct MidiSource {
  enum class Kind : std::uint8_t { None, Udp, Usb };
  Kind kind = Kind::None;
  std::uint32_t id = 0;
};

// One MIDI message as it travels through the bridge: a plain value, moved
// from queue to queue; a short message needs no memory of its own.
struct MidiEvent {
  // Status in bits 0-7, first data byte in bits 8-15, second in bits 16-23.
  std::uint32_t message = 0;
  bool isSysex = false;
  // The bytes of a system-exclusive message: F0 ... F7 when read from the
  // port; from the network, the bytes its text stands for, as sent.
  std::string sysex;
  MidiSource source;
  // When a message from the network reached the computer, so that the port
  // keeps the rhythm it was played in; the epoch where nobody stamped it.
  platform::ArrivalTime arrival{};
};

// Where MIDI from the network goes: the queue to the port. Any thread; never
// waits for the port. False: the direction's share is full and the message
// is dropped. Benchmarks and fuzz targets put a counting sink there.
using MidiToPort = bool (*)(MidiEvent&& event);

// Total length, status byte included, of the message a status byte starts;
// 0 for system exclusive (variable), for F7 and for data bytes.
constexpr unsigned MidiMessageLength(std::uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0) return 3;
  if (status < 0xE0) return 2;
  if (status < 0xF0) return 3;
  switch (status) {
    case 0xF0:
      return 0;
    case 0xF1:
      return 2;
    case 0xF2:
      return 3;
    case 0xF3:
      return 2;
    case 0xF7:
      return 0;
    default:
      return 1;
  }
}
