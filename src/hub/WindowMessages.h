// The window messages through which the threads of the bridge hand work to
// the window thread, and the hub's typed face over them: a MIDI record is
// posted and taken as a std::unique_ptr<MidiEvent> and reaches the handler
// registered for its direction; a notification carries nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "hub/MidiEvent.h"
#include "platform/MessageWindow.h"

constexpr std::uint32_t WM_TRAY_NOTIFY = platform::WM_APP + 0;
constexpr std::uint32_t WM_MENU_DONE = platform::WM_APP + 1;
constexpr std::uint32_t WM_MIDI_TO_PORT = platform::WM_APP + 3;
constexpr std::uint32_t WM_MIDI_FROM_PORT = platform::WM_APP + 4;
// Posted by the USB link when the switch or the number of connections
// changes, so that a tray menu open right now follows.
constexpr std::uint32_t WM_USB_STATE_CHANGED = platform::WM_APP + 5;

// Hands the record to the window thread as WM_MIDI_TO_PORT or
// WM_MIDI_FROM_PORT; never waits. The record is released only when the post
// succeeded: when it fails (the queue or the direction's share of it is
// full, or `message` is neither of the two) the record is destroyed here and
// the message is lost.
bool PostMidiEvent(platform::WindowHandle window, std::uint32_t message, std::unique_ptr<MidiEvent> event);

// The signature of PostMidiEvent: where the parser and the inbound dispatch
// hand their records. Benchmarks and fuzz targets put a counting sink there.
using MidiEventPost = bool (*)(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent>);

// A message that carries nothing (WM_MENU_DONE, WM_USB_STATE_CHANGED).
bool PostNotification(platform::WindowHandle window, std::uint32_t message);

// What the window thread does with the records of each direction; a handler
// owns the record it is given. Null: the record is destroyed unhandled.
using MidiHandler = void (*)(std::unique_ptr<MidiEvent> event);
struct MidiHandlers {
  MidiHandler toPort = nullptr;    // WM_MIDI_TO_PORT: from the network, for the port
  MidiHandler fromPort = nullptr;  // WM_MIDI_FROM_PORT: read from the port, for the network
};

// Set once at start-up, on the window thread, before its first MIDI message
// is dispatched.
void SetMidiHandlers(const MidiHandlers& handlers);

// For the window procedure: a MIDI message's record goes to its handler
// (true); any other message is left alone (false). Window thread.
bool DispatchMidiMessage(std::uint32_t message, platform::LPARAM lParam);
