// The threads that carry MIDI (the UDP receive thread, the USB receive
// workers, the router's writer into the port and its delivery thread from
// it) run above normal priority, so that a note stamped at its arrival
// reaches the bus library within its period on a busy computer, and a flood
// one way cannot starve the other. QUORVANE_REALTIME=off keeps them at
// normal priority.
#pragma once

// Whether the setting (null: not set) asks for it; `understood` is cleared
// for a value that is neither on nor off, which counts as on.
bool MidiThreadsRaised(const char* setting, bool& understood);

// Raises the calling thread, named `role` in the log, unless
// QUORVANE_REALTIME says off. A system that does not allow it is logged once.
void RaiseMidiThread(const char* role);
