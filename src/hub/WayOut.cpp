#include "hub/WayOut.h"

WayOut* gWayOut = nullptr;

std::span<const char> OutgoingMidi::Packet() {
  // A failed encoding (a failed allocation) is tried again for the next
  // sink, which may then still get the event.
  if (!encoded_) {
    size_ = encode_(event_, buffer_);
    encoded_ = true;
  }
  return {buffer_.data(), size_};
}

void WayOut::Send(const MidiEvent& event) {
  OutgoingMidi midi(event, encode_, buffer_);
  for (MidiSink* sink : sinks_) sink->SendMidi(midi);
}

void SendMidiFromPort(std::unique_ptr<MidiEvent> event) {
  if (gWayOut && event) gWayOut->Send(*event);
}
