/*
 * Implements the platform tray functions without a desktop: each call is counted or its arguments
 * are stored in one process-wide state, which tests read and clear with Reset.
 */
#include "support/FakeTray.h"

namespace faketray {

State& state() {
  static State s;
  return s;
}

void Reset() { state() = State{}; }

void CloseAboutBox() {
  auto closed = state().aboutClosed;
  // Cleared before the call, so that a callback which shows the box again keeps its newly stored
  // pointer, and a second close does nothing.
  state().aboutClosed = nullptr;
  if (closed) closed();
}

}  // namespace faketray

namespace platform {

bool AddTrayIcon(WindowHandle, const TrayIconSettings& settings) {
  ++faketray::state().added;
  faketray::state().settings = settings;
  return true;
}

void RemoveTrayIcon(WindowHandle) { ++faketray::state().removed; }

void TrayMenuChanged(WindowHandle) { ++faketray::state().menuChanged; }

std::uint16_t TrackTrayMenu(WindowHandle, const std::vector<MenuEntry>& entries) {
  faketray::state().trackedMenus.push_back(entries);
  return faketray::state().choice;
}

void BringToForeground(WindowHandle) { ++faketray::state().foregrounds; }

void ShowAboutBox(WindowHandle, const char* caption, const std::string& text, void (*closed)()) {
  faketray::state().aboutCaptions.push_back(caption);
  faketray::state().aboutTexts.push_back(text);
  faketray::state().aboutClosed = closed;
  // The callback must already be stored here, since a modal box runs it before this function
  // returns.
  if (faketray::state().modalAboutBox) faketray::CloseAboutBox();
}

void OpenWebPage(WindowHandle, const char* url) { faketray::state().openedPages.push_back(url); }

}  // namespace platform
