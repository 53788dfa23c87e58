// The OSC packet that carries one MIDI message from the port to the remote
// apps, the same bytes over UDP and over USB.
#pragma once

#include <cstddef>
#include <vector>

#include "hub/MidiEvent.h"

// Writes "/midi" (one 'm' argument, always 16 bytes) or "/sysex" (the bytes
// as upper-case hexadecimal text) into `buffer`, which is resized to fit the
// event, and returns the packet's size. Throws std::bad_alloc or an
// osc::Exception, which callers absorb.
std::size_t BuildMidiPacket(const MidiEvent& event, std::vector<char>& buffer);
