// The window messages through which the threads of the bridge hand work to
// the window thread. Every MIDI message travels as the lParam of a post: the
// poster owns the record until the post succeeds.
#pragma once

#include "platform/MessageWindow.h"

constexpr std::uint32_t WM_TRAY_NOTIFY = platform::WM_APP + 0;
constexpr std::uint32_t WM_MENU_DONE = platform::WM_APP + 1;
constexpr std::uint32_t WM_MIDI_TO_PORT = platform::WM_APP + 3;
constexpr std::uint32_t WM_MIDI_FROM_PORT = platform::WM_APP + 4;
// Posted by the USB link when the switch or the number of connections
// changes, so that a tray menu open right now follows.
constexpr std::uint32_t WM_USB_STATE_CHANGED = platform::WM_APP + 5;

#include <memory>

#include "hub/MidiEvent.h"

// Hands the record to the window thread; when the post fails the record is
// destroyed here and the message is lost.
inline bool PostMidiEvent(platform::WindowHandle window, std::uint32_t message, std::unique_ptr<MidiEvent> event) {
  if (!platform::PostWindowMessage(window, message, 0, reinterpret_cast<platform::LPARAM>(event.get()))) {
    return false;
  }
  event.release();
  return true;
}

// The signature of PostMidiEvent: where the parser and the inbound dispatch
// hand their records. Benchmarks and fuzz targets put a counting sink there.
using MidiEventPost = bool (*)(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent>);

// Takes back ownership of the record that a post carried.
inline std::unique_ptr<MidiEvent> TakeMidiEvent(platform::LPARAM lParam) {
  return std::unique_ptr<MidiEvent>(reinterpret_cast<MidiEvent*>(lParam));
}
