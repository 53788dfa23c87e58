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

// The hidden window's procedure: the shell's (tray, menu, close, session
// end). MIDI never passes through it.
platform::LRESULT MainWindowProc(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam);
