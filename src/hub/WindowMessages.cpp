#include "hub/WindowMessages.h"

#include <utility>

#include "hub/MidiMonitor.h"
#include "platform/PostedRecord.h"

namespace {

// Window thread only: written once before the loop runs, read for each message.
MidiHandlers gMidiHandlers;

bool IsMidiMessage(std::uint32_t message) { return message == WM_MIDI_TO_PORT || message == WM_MIDI_FROM_PORT; }

}  // namespace

// A record under any other message would never be taken back.
bool PostMidiEvent(platform::WindowHandle window, std::uint32_t message, std::unique_ptr<MidiEvent> event) {
  if (!IsMidiMessage(message) || !event) return false;
  event->place = BacklogReservation::TryTake(message == WM_MIDI_TO_PORT ? gQueueShareToPort : gQueueShareFromPort, 1);
  return event->place && platform::PostOwnedRecord(window, message, event);
}

bool PostNotification(platform::WindowHandle window, std::uint32_t message) {
  return platform::PostWindowMessage(window, message, 0, 0);
}

void SetMidiHandlers(const MidiHandlers& handlers) { gMidiHandlers = handlers; }

bool DispatchMidiMessage(std::uint32_t message, platform::LPARAM lParam) {
  if (!IsMidiMessage(message)) return false;
  auto event = platform::TakeOwnedRecord<MidiEvent>(lParam);
  const bool toPort = message == WM_MIDI_TO_PORT;
  const MidiHandler handler = toPort ? gMidiHandlers.toPort : gMidiHandlers.fromPort;
  if (!event || !handler) return true;
  // The counters and an attached monitor see each record as the window
  // thread hands it on, in both directions.
  NoteMidi(*event, toPort ? MidiDirection::ToPort : MidiDirection::FromPort);
  handler(std::move(event));
  return true;
}
