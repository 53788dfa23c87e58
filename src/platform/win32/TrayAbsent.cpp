// Stands in for the Windows tray (win32/Tray.cpp, on its way) so that the
// Windows build links meanwhile: no icon, no menu, no box; web pages are not
// opened. CMake uses win32/Tray.cpp as soon as it is there.
#include "platform/Tray.h"

namespace platform {

bool AddTrayIcon(WindowHandle, const TrayIconSettings&) { return false; }
void RemoveTrayIcon(WindowHandle) {}
void TrayMenuChanged(WindowHandle) {}
std::uint16_t TrackTrayMenu(WindowHandle, const std::vector<MenuEntry>&) { return 0; }
void BringToForeground(WindowHandle) {}
void ShowAboutBox(WindowHandle, const char*, const std::string&, void (*closed)()) {
  if (closed) closed();
}
void OpenWebPage(WindowHandle, const char*) {}

}  // namespace platform
