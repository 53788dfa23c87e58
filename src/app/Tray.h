// The tray icon, its menu and its commands: what the entries are, what each
// command does and the About box's lock. The desktop side is platform/Tray.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/Tray.h"
#include "report/StatusReport.h"

constexpr std::uint16_t ID_ABOUT = 2000;
constexpr std::uint16_t ID_USB_STATUS = 2001;
constexpr std::uint16_t ID_TOGGLE_USB = 2005;
constexpr std::uint16_t ID_EXIT = 2006;
constexpr std::uint16_t ID_RELEASE_NOTES = 2007;
// The grayed lines of what is connected, one identifier each from here.
constexpr std::uint16_t ID_CONNECTION_FIRST = 2100;
constexpr std::size_t kMaxConnectionLines = 16;

constexpr std::uint32_t TRAY_ICON_ID = 1;
constexpr int IDI_APP = 101;

constexpr char kReleaseNotesUrl[] = "https://www.quorvane.com/quorvane/bridge-releases";

// Set while the About box is open; window thread only.
extern bool aboutBoxOpen;

// "Quorvane Bridge 1.8.0.155", the copyright line, an empty line and the
// maker's web address, each ended by a line feed.
std::string AboutText();

// The menu for this USB state, in the order shown; `connections` are the
// lines of what is connected, shown grayed before Exit (at most
// kMaxConnectionLines, then one line for the rest).
std::vector<platform::MenuEntry> TrayMenuEntries(bool usbEnabled, std::uint64_t connectionCount,
                                                 const std::vector<std::string>& connections = {});

// "App 127.0.0.1: 5 messages from it, 7 to it", then each USB device's line.
std::vector<std::string> ConnectionLines(const std::vector<PeerStatus>& peers,
                                         const std::vector<UsbDeviceStatus>& devices);

// The menu as it is now: empty while the About box is open or before the
// USB link exists.
std::vector<platform::MenuEntry> CurrentTrayMenu();

// WM_CREATE and WM_CLOSE of the hidden window.
void AddTray(platform::WindowHandle window);
void RemoveTray(platform::WindowHandle window);

// WM_TRAY_NOTIFY: lParam is the mouse message.
platform::LRESULT OnTrayNotify(platform::WindowHandle window, platform::LPARAM mouseMessage);

// Shows the menu where the shell draws it and sends WM_COMMAND with the
// choice; returns the chosen identifier, or 0.
std::uint16_t ShowTrayMenu(platform::WindowHandle window);

// WM_COMMAND: 1 when refused because the About box is open, else 0.
platform::LRESULT OnCommand(platform::WindowHandle window, std::uint16_t id);
