// The way out of the bridge for MIDI read from the port: each event is
// encoded once, and the same bytes go to every sink (the UDP peers, the USB
// devices), each with its own rules. One thread at a time sends: the bus
// library's delivery thread where the library gives the bridge a thread of
// its own, otherwise the router's delivery thread.
#pragma once

#include <atomic>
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

  OutgoingMidi(const MidiEvent& event, Encoder encode, std::vector<char>& buffer, bool moreFollow)
      : event_(event), encode_(encode), buffer_(buffer), moreFollow_(moreFollow) {}
  OutgoingMidi(const OutgoingMidi&) = delete;
  OutgoingMidi& operator=(const OutgoingMidi&) = delete;

  const MidiEvent& Event() const { return event_; }
  // Further events of the same burst follow at once: a sink may hold back
  // its wake-ups until EndOfBurst or an event without more behind it.
  bool MoreFollow() const { return moreFollow_; }
  // The encoded packet, the same bytes for every sink. Throws what the
  // encoder throws; a later call then tries again.
  std::span<const char> Packet();

 private:
  const MidiEvent& event_;
  const Encoder encode_;
  std::vector<char>& buffer_;
  const bool moreFollow_;
  std::size_t size_ = 0;
  bool encoded_ = false;
};

// A destination of the MIDI read from the port.
class MidiSink {
 public:
  // The way out's sending thread; throws nothing. A sink with nobody to
  // send to returns without asking for the packet.
  virtual void SendMidi(OutgoingMidi& midi) = 0;
  // The burst is over: whatever was held back leaves now. Throws nothing.
  virtual void EndOfBurst() {}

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
  // The sending thread only; throws nothing.
  void Send(const MidiEvent& event, bool moreFollow = false);
  void EndOfBurst();

 private:
  const OutgoingMidi::Encoder encode_;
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
