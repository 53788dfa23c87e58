// Placeholder until the OSC network service lands: the entry points the
// start-up sequence and the window procedure use.
#pragma once

#include "midi/MidiEvent.h"
#include "platform/MessageWindow.h"

class OSCManager {
 public:
  explicit OSCManager(platform::WindowHandle window);
  virtual ~OSCManager();
};

extern OSCManager* gOscManager;

// Sends one event read from the port to every registered UDP peer.
void SendMidiToPeers(const MidiEvent& event);
