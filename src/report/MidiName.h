// A person's name for one MIDI message, for the monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "note-on ch 1 C4 vel 100", "sysex 6 bytes", ... `total` is the message's
// whole length when only its first `count` bytes are given (system
// exclusive); 0 means `count`.
std::string MidiName(const std::uint8_t* bytes, std::size_t count, std::size_t total = 0);
// "90 3C 64": the bytes in hex, "…" appended when `total` is longer.
std::string MidiHex(const std::uint8_t* bytes, std::size_t count, std::size_t total = 0);
// "C4" for 60, "C#-1" for 1 (middle C is C4).
std::string NoteName(unsigned note);
