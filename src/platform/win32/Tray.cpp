#include "platform/Tray.h"

#include <shellapi.h>
#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {

namespace {

// The application icon in the executable's resources.
constexpr WORD kAppIconResource = 101;

// The shell knows the icon by window and identifier; removal needs both.
UINT gTrayIconId = 0;

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using MenuPtr = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

void InsertEntry(HMENU menu, UINT position, const MenuEntry& entry) {
  if (entry.separator) {
    InsertMenuA(menu, position, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    return;
  }
  UINT flags = MF_BYPOSITION | MF_STRING;
  if (entry.checked) flags |= MF_CHECKED;
  if (!entry.enabled) flags |= MF_DISABLED | MF_GRAYED;
  InsertMenuA(menu, position, flags, entry.id, entry.text.c_str());
}

}  // namespace

bool AddTrayIcon(WindowHandle window, const TrayIconSettings& settings) {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = ToHwnd(window);
  data.uID = settings.iconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = settings.callbackMessage;
  // A shared icon at the system's default size: the system frees it.
  data.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kAppIconResource));
  lstrcpynA(data.szTip, settings.tip, sizeof data.szTip);
  gTrayIconId = settings.iconId;
  return Shell_NotifyIconA(NIM_ADD, &data) != FALSE;
}

void RemoveTrayIcon(WindowHandle window) {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = ToHwnd(window);
  data.uID = gTrayIconId;
  Shell_NotifyIconA(NIM_DELETE, &data);
}

// The menu is built from the entries each time it is shown.
void TrayMenuChanged(WindowHandle) {}

std::uint16_t TrackTrayMenu(WindowHandle window, const std::vector<MenuEntry>& entries) {
  if (entries.empty()) return 0;
  const HWND hwnd = ToHwnd(window);
  MenuPtr menu(CreatePopupMenu());
  if (!menu) return 0;
  POINT cursor{};
  GetCursorPos(&cursor);
  UINT position = 0;
  for (const MenuEntry& entry : entries) InsertEntry(menu.get(), position++, entry);
  for (const MenuEntry& entry : entries) {
    if (entry.isDefault && !entry.separator) SetMenuDefaultItem(menu.get(), entry.id, FALSE);
  }
  SetFocus(hwnd);
  SendMessageA(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu.get()), 0);
  // TPM_RETURNCMD: the choice comes back here instead of as a posted WM_COMMAND.
  const BOOL chosen =
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN,
                     cursor.x, cursor.y, 0, hwnd, nullptr);
  return static_cast<std::uint16_t>(chosen);
}

void BringToForeground(WindowHandle window) { SetForegroundWindow(ToHwnd(window)); }

void ShowAboutBox(WindowHandle owner, const char* caption, const std::string& text, void (*closed)()) {
  MSGBOXPARAMSA params{};
  params.cbSize = sizeof params;
  params.hwndOwner = ToHwnd(owner);
  params.hInstance = GetModuleHandleA(nullptr);
  params.lpszText = text.c_str();
  params.lpszCaption = caption;
  params.dwStyle = MB_OK | MB_USERICON;
  params.lpszIcon = MAKEINTRESOURCEA(kAppIconResource);
  params.dwContextHelpId = 0;
  params.lpfnMsgBoxCallback = nullptr;
  params.dwLanguageId = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  // Modal: its own loop keeps dispatching the window's posted messages.
  MessageBoxIndirectA(&params);
  if (closed) closed();
}

void OpenWebPage(WindowHandle owner, const char* url) {
  ShellExecuteA(ToHwnd(owner), "open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform
