#include "usb/UsbLinkManager.h"

UsbLinkManager* gUsbLinkManager = nullptr;

UsbLinkManager::UsbLinkManager(OSCManager*) {}

void SendMidiToUsbDevices(const MidiEvent&) {}
