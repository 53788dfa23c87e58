// The writer of MIDI from the network into the port: window thread only, so
// it needs no lock. A record's bytes are sent from the record itself, which
// lives until the send has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hub/MidiEvent.h"
#include "midi/BusBinding.h"

class MidiPortLink;

class PortWriter {
 public:
  // Writes one event in one send over `connection`, which a send that finds
  // the server gone clears; nothing while it is 0.
  void Write(const MidiEvent& event, std::atomic<std::uint64_t>& connection, const BusFunctions& bus);
};

// Writes one event from the network into the link's port and destroys it.
// Window thread only.
void WriteEventToPort(MidiPortLink& link, std::unique_ptr<MidiEvent> event);

// The same into gMidiPortLink's port; dropped while there is none.
void WriteEventToPort(std::unique_ptr<MidiEvent> event);
