/*
 * Runs the tray icon: AddTray hands the platform side one function that builds the menu and one
 * that reports what became of the icon. Mouse messages come in through OnTrayNotify, which shows
 * the menu or sends a command, and every choice ends in OnCommand. The flag aboutBoxOpen ties
 * these together: while it is set the menu is empty and commands are refused, until AboutBoxClosed
 * clears it.
 */
#include "app/Tray.h"

#include "app/Shell.h"
#include "hub/Ipv4Text.h"
#include "hub/Log.h"
#include "hub/WindowMessages.h"
#include "osc/OSCManager.h"
#include "platform/SystemInfo.h"
#include "usb/UsbLinkManager.h"

bool aboutBoxOpen = false;

namespace {

// Kept for AboutBoxClosed, which is called without a window.
platform::WindowHandle gTrayWindow = nullptr;

// The user's line says what is missing and what the bridge does about it;
// the desktop's own words for the failure (error texts and numbers) are for
// the debug log only.
void ReportTray(platform::TrayReport what, const std::string& detail) {
  using platform::TrayReport;
  if (!detail.empty()) LogDebug("Tray: " + detail);
  switch (what) {
    case TrayReport::Shown:
      // A panel that came (back) later takes back the line that said there was none.
      if (!LogRecovered("tray", "tray icon shown: a panel shows status icons now") &&
          !LogRecovered("tray-lost", "tray icon shown again")) {
        // Reached only if neither key had a failure to take back. The && stops at the first key
        // that recovers, so at most one of the three lines is logged.
        LogInfo("tray icon shown");
      }
      break;
    case TrayReport::NoDesktop:
      LogDegraded("tray",
                  "no tray icon: there is no desktop session bus (the bridge was started outside a desktop session); "
                  "it runs without one");
      break;
    case TrayReport::NoHost:
      LogDegraded("tray", "no tray icon: no panel shows status icons; the icon appears when one starts");
      break;
    case TrayReport::Lost:
      LogDegraded("tray-lost", "tray icon gone: the desktop session bus closed; the bridge runs on without it");
      break;
    case TrayReport::NoAboutBox:
      LogDegraded("about", "no About box: the desktop shows no notifications");
      break;
    case TrayReport::NoBrowser:
      LogDegraded("browser",
                  std::string("cannot open the release notes: no web browser could be started; they are at ") +
                      kReleaseNotesUrl);
      break;
  }
}

void AboutBoxClosed() {
  // Cleared before the menu is announced as changed, since CurrentTrayMenu returns nothing while
  // the flag is set.
  aboutBoxOpen = false;
  platform::TrayMenuChanged(gTrayWindow);
}

}  // namespace

std::string AboutText() {
  platform::FileVersion v;
  platform::ReadExecutableVersion(v);
  return std::string(kDisplayName) + " " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.patch) + "." + std::to_string(v.build) +
         "\n"
         "Copyright (C) 2026 Quorvane. All rights reserved.\n"
         "\n"
         "w w w . q u o r v a n e . c o m\n";
}

// Apps come before USB devices, so when TrayMenuEntries shortens the list, the devices at its end
// are the first to go.
std::vector<std::string> ConnectionLines(const std::vector<PeerStatus>& peers,
                                         const std::vector<UsbDeviceStatus>& devices) {
  std::vector<std::string> lines;
  for (const PeerStatus& peer : peers) {
    lines.push_back("App " + DottedAddress(peer.address) + ": " + MessagesText(peer.messagesFrom) + " from it, " +
                    std::to_string(peer.messagesTo) + " to it");
  }
  for (const UsbDeviceStatus& device : devices) {
    lines.push_back("USB " + device.id + ": " + MessagesText(device.messagesFrom) + " from it, " +
                    std::to_string(device.messagesTo) + " to it");
  }
  return lines;
}

// Builds the menu from its arguments alone, without touching the managers, so that the same input
// gives the same entries.
std::vector<platform::MenuEntry> TrayMenuEntries(bool usbEnabled, std::uint64_t connectionCount,
                                                 const std::vector<std::string>& connections) {
  std::vector<platform::MenuEntry> entries;
  platform::MenuEntry about{ID_ABOUT, "About..."};
  about.isDefault = true;
  entries.push_back(about);
  entries.push_back({ID_RELEASE_NOTES, "Release Notes..."});
  entries.push_back({0, "", true});
  platform::MenuEntry toggle{ID_TOGGLE_USB, "Enable USB Connections"};
  toggle.checked = usbEnabled;
  entries.push_back(toggle);
  // Gives "1 USB Connection" or "3 USB Connections"; with USB off or nothing connected the line is
  // left out.
  if (usbEnabled && connectionCount > 0) {
    platform::MenuEntry status{ID_USB_STATUS,
                               std::to_string(connectionCount) + " USB Connection" + (connectionCount > 1 ? "s" : "")};
    status.enabled = false;
    entries.push_back(status);
  }
  if (!connections.empty()) {
    entries.push_back({0, "", true});
    // The line for the rest takes one of the 16 places: 16 connections are all shown, while 17
    // give 15 lines and "and 2 more". The identifiers therefore stay within 2100 to 2115.
    const std::size_t shown = connections.size() > kMaxConnectionLines ? kMaxConnectionLines - 1 : connections.size();
    for (std::size_t i = 0; i < shown; ++i) {
      platform::MenuEntry line{static_cast<std::uint16_t>(ID_CONNECTION_FIRST + i), connections[i]};
      line.enabled = false;
      entries.push_back(line);
    }
    if (shown < connections.size()) {
      platform::MenuEntry rest{
          static_cast<std::uint16_t>(ID_CONNECTION_FIRST + shown),
          "and " + std::to_string(connections.size() - shown) + " more (quorvane-bridge --status)"};
      rest.enabled = false;
      entries.push_back(rest);
    }
  }
  entries.push_back({0, "", true});
  entries.push_back({ID_EXIT, "Exit"});
  return entries;
}

std::vector<platform::MenuEntry> CurrentTrayMenu() {
  // An empty menu also covers the time before the USB link exists, when there is no state to show.
  if (aboutBoxOpen || gUsbLinkManager == nullptr) return {};
  const bool enabled = gUsbLinkManager->IsEnabled();
  BridgeStatus status;
  if (gOscManager) gOscManager->FillStatus(status);
  // Devices are listed, like their count, only while USB connections are on.
  return TrayMenuEntries(
      enabled, gUsbLinkManager->ConnectionCount(),
      ConnectionLines(status.peers, enabled ? gUsbLinkManager->DeviceStatus() : std::vector<UsbDeviceStatus>{}));
}

void AddTray(platform::WindowHandle window) {
  gTrayWindow = window;
  platform::TrayIconSettings settings;
  settings.tip = kDisplayName;
  settings.callbackMessage = WM_TRAY_NOTIFY;
  settings.iconId = TRAY_ICON_ID;
  // Passed as a function, not as finished entries, so that the menu can be built from the state at
  // the moment it is needed.
  settings.menu = CurrentTrayMenu;
  settings.report = ReportTray;
  platform::AddTrayIcon(window, settings);
}

void RemoveTray(platform::WindowHandle window) { platform::RemoveTrayIcon(window); }

platform::LRESULT OnTrayNotify(platform::WindowHandle window, platform::LPARAM mouseMessage) {
  platform::BringToForeground(window);
  // Until the USB link exists a click only brings the window to the front.
  if (gUsbLinkManager == nullptr) return 0;
  switch (mouseMessage) {
    case platform::WM_LBUTTONUP:
    case platform::WM_RBUTTONUP:
      platform::BringToForeground(window);
      ShowTrayMenu(window);
      // Follows each click, even when nothing was chosen or the open About box kept the menu from
      // showing.
      PostNotification(window, WM_MENU_DONE);
      break;
    case platform::WM_LBUTTONDBLCLK:
      // A double click takes the same way as the menu's default entry, so the About box's lock
      // holds for it too.
      platform::SendWindowMessage(window, platform::WM_COMMAND, ID_ABOUT, 0);
      break;
    default:
      break;
  }
  return 0;
}

std::uint16_t ShowTrayMenu(platform::WindowHandle window) {
  if (aboutBoxOpen) return 0;
  const std::uint16_t chosen = platform::TrackTrayMenu(window, CurrentTrayMenu());
  // Sent even when nothing was chosen; OnCommand has no case for 0 and ignores it.
  platform::SendWindowMessage(window, platform::WM_COMMAND, chosen, 0);
  return chosen;
}

platform::LRESULT OnCommand(platform::WindowHandle window, std::uint16_t id) {
  if (aboutBoxOpen) return 1;
  switch (id) {
    case ID_ABOUT:
      // Set before the box is shown, so that any command arriving meanwhile, a second About
      // included, is refused with 1. Where ShowAboutBox returns at once, the lock stays until
      // AboutBoxClosed runs.
      aboutBoxOpen = true;
      gTrayWindow = window;
      // The menu empties while the box is open; where the box is modal,
      // AboutBoxClosed has run again before ShowAboutBox returns.
      platform::TrayMenuChanged(window);
      platform::ShowAboutBox(window, kDisplayName, AboutText(), AboutBoxClosed);
      break;
    case ID_TOGGLE_USB:
      // The new state is the opposite of what the manager reports now, not of the check mark in a
      // menu that may have been drawn earlier.
      if (gUsbLinkManager) gUsbLinkManager->SetEnabled(!gUsbLinkManager->IsEnabled());
      break;
    case ID_EXIT:
      // Exit only asks for the window to be closed. The message is posted, not sent, so this
      // command returns before the shutdown begins.
      platform::PostWindowMessage(window, platform::WM_CLOSE, 0, 0);
      break;
    case ID_RELEASE_NOTES:
      platform::OpenWebPage(window, kReleaseNotesUrl);
      break;
    default:
      break;
  }
  return 0;
}
