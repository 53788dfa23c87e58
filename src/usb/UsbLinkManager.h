// Placeholder until the USB device link lands: the entry points the start-up
// sequence and the window procedure use.
#pragma once

#include "midi/MidiEvent.h"

class OSCManager;

class UsbLinkManager {
 public:
  explicit UsbLinkManager(OSCManager* oscManager);
};

extern UsbLinkManager* gUsbLinkManager;

// Queues one event read from the port on every USB connection.
void SendMidiToUsbDevices(const MidiEvent& event);
