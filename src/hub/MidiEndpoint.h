// How the transports meet the router. Out: each event read from the port
// goes to every transport's sink, which sends it to all its receivers. In:
// every transport posts what it receives as a MidiEvent with its arrival
// (MidiToPort).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "hub/MidiEvent.h"

// One event on its way out. Each transport asks for its bytes in its own
// encoding when it has somebody to send to, so an event that no transport
// has anyone for is never encoded, and an encoding that several transports
// share (OSC, for the UDP peers and inside the USB frames) is made once.
class OutgoingMidi {
 public:
  // Writes the event's packet into the buffer, which it sizes, and returns
  // the packet's size; may throw (a failed allocation).
  using Encoder = std::size_t (*)(const MidiEvent& event, std::vector<char>& buffer);

  OutgoingMidi(const MidiEvent& event, std::vector<char>& buffer, bool moreFollow)
      : event_(event), buffer_(buffer), moreFollow_(moreFollow) {}
  OutgoingMidi(const OutgoingMidi&) = delete;
  OutgoingMidi& operator=(const OutgoingMidi&) = delete;

  const MidiEvent& Event() const { return event_; }
  // Further events of the same burst follow at once: a sink may hold back
  // its wake-ups until EndOfBurst or an event without more behind it.
  bool MoreFollow() const { return moreFollow_; }
  // The event in `encode`'s form, the same bytes for every sink that asks
  // with it. Throws what the encoder throws; a later call then tries again.
  std::span<const char> Packet(Encoder encode);

 private:
  const MidiEvent& event_;
  Encoder encodedBy_ = nullptr;
  std::vector<char>& buffer_;
  const bool moreFollow_;
  std::size_t size_ = 0;
};

// A transport's endpoint for the MIDI read from the port: every receiver of
// that transport (its UDP peers, its USB devices) behind one sink.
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

inline std::span<const char> OutgoingMidi::Packet(Encoder encode) {
  // A failed encoding (a failed allocation) is tried again for the next
  // sink, which may then still get the event.
  if (encodedBy_ != encode) {
    encodedBy_ = nullptr;
    size_ = encode(event_, buffer_);
    encodedBy_ = encode;
  }
  return {buffer_.data(), size_};
}
