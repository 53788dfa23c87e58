// The bridge's face on the desktop: an icon with a menu, an About box and
// opening a web page. The menu's entries and what the commands do belong to
// the shell; this layer only shows them. Everything here is called on the
// window thread, and every callback it makes arrives on the window thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/MessageWindow.h"

namespace platform {

// Mouse messages the shell reports on the icon (the lParam of the icon's
// callback message).
constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr std::uint32_t WM_RBUTTONUP = 0x0205;

struct MenuEntry {
  std::uint16_t id = 0;  // 0 for a separator
  std::string text;
  bool separator = false;
  bool checked = false;
  bool enabled = true;
  bool isDefault = false;  // shown in bold where the desktop can
};

// The entries as they are now; asked each time a menu is shown or a
// desktop asks for the layout. An empty list shows no menu.
using MenuProvider = std::vector<MenuEntry> (*)();

// What the desktop made of the tray, for the shell to tell the user. Where
// the tray cannot be, the bridge runs on without it.
enum class TrayReport {
  Shown,       // the desktop shows the icon (again)
  NoDesktop,   // no desktop to talk to at all (Linux: no session bus)
  NoHost,      // the desktop has no place for icons now (Linux: no StatusNotifierWatcher)
  Lost,        // the connection to the desktop ended; the icon is gone
  NoAboutBox,  // the About box could not be shown
  NoBrowser,   // a web page could not be opened
};
using TrayReporter = void (*)(TrayReport what, const std::string& detail);

struct TrayIconSettings {
  const char* tip = "";               // title and tooltip
  std::uint32_t callbackMessage = 0;  // posted to the window for mouse activity (Windows)
  std::uint32_t iconId = 0;           // the icon's identifier for the shell
  MenuProvider menu = nullptr;
  TrayReporter report = nullptr;  // may be null; called on the window thread
};

// Adds the icon. False where the desktop has no place for one; the bridge
// then runs without it.
bool AddTrayIcon(WindowHandle window, const TrayIconSettings& settings);
void RemoveTrayIcon(WindowHandle window);

// Notifies the desktop that the provider's entries may have changed, so that a
// menu open right now follows the state. Nothing where menus are built only
// when shown.
void TrayMenuChanged(WindowHandle window);

// Shows `entries` as a popup menu at the cursor and returns the chosen
// identifier, or 0 when it was dismissed. Returns at once with 0 where the
// desktop draws the menu itself (it reports choices as WM_COMMAND instead).
std::uint16_t TrackTrayMenu(WindowHandle window, const std::vector<MenuEntry>& entries);

// Brings the window to the foreground, so that a menu closes when the user
// clicks elsewhere. Nothing where that has no meaning.
void BringToForeground(WindowHandle window);

// Shows the About box with the executable's icon. `closed` is called on the
// window thread once the user has closed it: before this returns where the
// box is modal, later where it is not.
void ShowAboutBox(WindowHandle owner, const char* caption, const std::string& text, void (*closed)());

// Opens the page in the user's web browser without waiting for it.
void OpenWebPage(WindowHandle owner, const char* url);

}  // namespace platform
