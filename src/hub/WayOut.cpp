#include "hub/WayOut.h"

#include <exception>

WayOut* gWayOut = nullptr;

std::span<const char> OutgoingMidi::Packet() {
  // A failed encoding is not tried again for the next sink: every sink
  // misses the event alike.
  if (failure_) std::rethrow_exception(failure_);
  if (!encoded_) {
    try {
      size_ = encode_(event_, buffer_);
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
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
