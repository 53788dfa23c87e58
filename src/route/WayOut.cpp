#include "route/WayOut.h"

#include "hub/MidiMonitor.h"

std::atomic<WayOut*> gWayOut{nullptr};

void WayOut::Send(const MidiEvent& event, bool moreFollow) {
  OutgoingMidi midi(event, buffer_, moreFollow);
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
