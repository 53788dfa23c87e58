// The writer of MIDI from the network into the port: the router's writer
// thread only, so it needs no lock. A record's bytes are sent from the record itself, which
// lives until the send has returned.
#pragma once

#include <atomic>
#include <cstdint>

#include "hub/MidiEvent.h"
#include "midi/BusBinding.h"

class MidiPortLink;

class PortWriter {
 public:
  // Writes one event in one send over `connection`, which a send that finds
  // the server gone clears; nothing while it is 0.
  void Write(const MidiEvent& event, std::atomic<std::uint64_t>& connection, const BusFunctions& bus);
};

// Writes one event from the network into the link's port. The writer
// thread only.
void WriteEventToPort(MidiPortLink& link, const MidiEvent& event);

// The same into gMidiPortLink's port; dropped while there is none.
void WriteEventToPort(const MidiEvent& event);
