// The window messages through which the threads of the bridge hand work to
// the window thread: the tray, the menu and the USB state. MIDI never goes
// through the window; it has queues of its own (route/).
#pragma once

#include <cstdint>

#include "platform/MessageWindow.h"

constexpr std::uint32_t WM_TRAY_NOTIFY = platform::WM_APP + 0;
constexpr std::uint32_t WM_MENU_DONE = platform::WM_APP + 1;
// Posted by the USB link when the switch or the number of connections
// changes, so that a tray menu open right now follows.
constexpr std::uint32_t WM_USB_STATE_CHANGED = platform::WM_APP + 5;

// A message that carries nothing (WM_MENU_DONE, WM_USB_STATE_CHANGED).
bool PostNotification(platform::WindowHandle window, std::uint32_t message);
