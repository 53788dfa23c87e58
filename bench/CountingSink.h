// A stand-in for the window post in the benchmarks: counts each record and
// frees it at once, so only the code under test is measured.
#pragma once

#include <cstdint>
#include <memory>

#include "hub/WindowMessages.h"

inline std::uint64_t gSunkEvents = 0;

inline bool CountingSink(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent> event) {
  ++gSunkEvents;
  event.reset();
  return true;
}
