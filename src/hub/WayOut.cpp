#include "hub/WayOut.h"

#include "hub/MidiMonitor.h"

std::atomic<WayOut*> gWayOut{nullptr};

std::span<const char> OutgoingMidi::Packet() {
  // A failed encoding (a failed allocation) is tried again for the next
  // sink, which may then still get the event.
  if (!encoded_) {
    size_ = encode_(event_, buffer_);
    encoded_ = true;
  }
  return {buffer_.data(), size_};
}

void WayOut::Send(const MidiEvent& event, bool moreFollow) {
  OutgoingMidi midi(event, encode_, buffer_, moreFollow);
  for (MidiSink* sink : sinks_) sink->SendMidi(midi);
}

void WayOut::EndOfBurst() {
  for (MidiSink* sink : sinks_) sink->EndOfBurst();
}

// Counted once it has been handed to every sink, so that whoever sees it
// counted or on the monitor finds it sent.
void SendMidiFromPort(const MidiEvent& event) {
  if (WayOut* wayOut = gWayOut.load(std::memory_order_acquire)) wayOut->Send(event, true);
  NoteMidi(event, MidiDirection::FromPort);
}

void EndMidiFromPortBurst() {
  if (WayOut* wayOut = gWayOut.load(std::memory_order_acquire)) wayOut->EndOfBurst();
}
