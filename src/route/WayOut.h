// The way out of the bridge for MIDI read from the port: each event goes to
// every transport's sink (the UDP peers, the USB devices), each with its
// own rules. One thread at a time sends: the bus library's delivery thread
// where the library gives the bridge a thread of its own, otherwise the
// router's delivery thread.
#pragma once

#include <atomic>
#include <vector>

#include "hub/MidiEndpoint.h"
#include "hub/MidiEvent.h"

class WayOut {
 public:
  WayOut() = default;
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;

  // At start-up, before any event flows; sinks are served in this order and
  // must outlive the way out.
  void AddSink(MidiSink& sink) { sinks_.push_back(&sink); }
  // The sending thread only; throws nothing.
  void Send(const MidiEvent& event, bool moreFollow = false);
  void EndOfBurst();

 private:
  std::vector<MidiSink*> sinks_;
  // Reused from event to event: the sending thread allocates nothing for a
  // short message after the first.
  std::vector<char> buffer_;
};

// Set once at start-up, whole, while the bus library's thread may already
// be reading it: until then there is nobody to send to.
extern std::atomic<WayOut*> gWayOut;

// The parser's route on the delivery thread (the bus library's, or the
// router's own): each event read from the port is counted, shown to a
// monitor and sent to every sink of gWayOut as part of the chunk's burst,
// which EndMidiFromPortBurst ends. Before the way out is open the event is
// only counted. Throws nothing.
void SendMidiFromPort(const MidiEvent& event);
void EndMidiFromPortBurst();
