#include "osc/OSCManager.h"

OSCManager* gOscManager = nullptr;

OSCManager::OSCManager(platform::WindowHandle) {}
OSCManager::~OSCManager() = default;

void SendMidiToPeers(const MidiEvent&) {}
