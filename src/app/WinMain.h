#pragma once

#include <cstdint>
#include <string>

#include "platform/MessageWindow.h"

// The process entry: the command line without the program name; returns the
// exit code.
int WinMain(const std::string& commandLine);

// Where the window procedure passes what it does not handle itself; tests
// put a recorder here to see which messages get default handling.
extern platform::WindowProcedure gDefaultWindowProcedure;

// What the hub does with the MIDI of each direction: records from the
// network are written into gMidiPortLink's port, records read from the port
// go to the UDP peers and the USB devices. Set before the window exists.
void RegisterMidiHandlers();

// The hidden window's procedure: the hub's MIDI messages go to their
// handlers, the rest is the shell's (tray, menu, close, session end).
platform::LRESULT MainWindowProc(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam);
