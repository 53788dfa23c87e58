// A stand-in for the window post in the benchmarks: counts each record and
// frees it at once, so only the code under test is measured.
#pragma once

#include <cstdint>
#include <memory>

#include "app/WindowMessages.h"

inline std::uint64_t gSunkEvents = 0;

inline bool CountingSink(platform::WindowHandle, std::uint32_t message, std::unique_ptr<MidiEvent> event) {
  ++gSunkEvents;
  // Handled at once, as the window thread would: the backlog room goes back.
  if (message == WM_MIDI_TO_PORT && event->isSysex) gSysexBacklogToPort.Release(event->sysex.size());
  event.reset();
  return true;
}
