// Stand-ins for the router in the benchmarks: count each message and let it
// go at once, so only the code under test is measured.
#pragma once

#include <cstdint>

#include "hub/MidiEvent.h"

inline std::uint64_t gSunkEvents = 0;

// For the queue to the port (a MidiToPort).
inline bool CountingSink(MidiEvent&&) {
  ++gSunkEvents;
  return true;
}

// For the parser's route from the port.
inline void CountingParsed(const MidiEvent&) { ++gSunkEvents; }
