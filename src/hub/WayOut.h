// The way out of the bridge for MIDI read from the port: each event is
// encoded once, and the same bytes go to every sink (the UDP peers, the USB
// devices), each with its own rules.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "hub/MidiEvent.h"

// One event on its way out. It is encoded when a sink first asks for its
// packet, so an event that no sink has anyone for is never encoded.
class OutgoingMidi {
 public:
  // Writes the event's packet into the buffer, which it sizes, and returns
  // the packet's size; may throw (a failed allocation).
  using Encoder = std::size_t (*)(const MidiEvent& event, std::vector<char>& buffer);

  OutgoingMidi(const MidiEvent& event, Encoder encode, std::vector<char>& buffer)
      : event_(event), encode_(encode), buffer_(buffer) {}
  OutgoingMidi(const OutgoingMidi&) = delete;
  OutgoingMidi& operator=(const OutgoingMidi&) = delete;

  const MidiEvent& Event() const { return event_; }
  // The encoded packet, the same bytes for every sink. Throws what the
  // encoder throws; a later call then tries again.
  std::span<const char> Packet();

 private:
  const MidiEvent& event_;
  const Encoder encode_;
  std::vector<char>& buffer_;
  std::size_t size_ = 0;
  bool encoded_ = false;
};

// A destination of the MIDI read from the port.
class MidiSink {
 public:
  // Window thread only; throws nothing. A sink with nobody to send to
  // returns without asking for the packet.
  virtual void SendMidi(OutgoingMidi& midi) = 0;

 protected:
  ~MidiSink() = default;
};

class WayOut {
 public:
  explicit WayOut(OutgoingMidi::Encoder encode) : encode_(encode) {}
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;

  // At start-up, before any event flows; sinks are served in this order and
  // must outlive the way out.
  void AddSink(MidiSink& sink) { sinks_.push_back(&sink); }
  // Window thread only; throws nothing.
  void Send(const MidiEvent& event);

 private:
  const OutgoingMidi::Encoder encode_;
  std::vector<MidiSink*> sinks_;
  // Reused from event to event: the window thread allocates nothing for a
  // short message after the first.
  std::vector<char> buffer_;
};

// Set once at start-up.
extern WayOut* gWayOut;

// The window thread's handler of the records read from the port (a
// MidiHandler): the event to every sink of gWayOut, then the record is
// destroyed; without a way out it is only destroyed. Throws nothing.
void SendMidiFromPort(std::unique_ptr<MidiEvent> event);
