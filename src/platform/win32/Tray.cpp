#include "platform/Tray.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <memory>
#include <string>
#include <type_traits>

namespace platform {

namespace {

// The application icon in the executable's resources.
constexpr WORD kAppIconResource = 101;

// What the icon was added with, so that it can be added again when the
// taskbar comes back and removed by window and identifier. Window thread only.
struct TrayState {
  HWND window = nullptr;
  UINT iconId = 0;
  UINT callbackMessage = 0;
  std::string tip;
  TrayReporter report = nullptr;
  bool wanted = false;
  UINT taskbarCreated = 0;
  HWND listener = nullptr;
};
TrayState gTray;

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

void Report(TrayReport what, const std::string& detail) {
  if (gTray.report) gTray.report(what, detail);
}

bool AddIcon() {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = gTray.window;
  data.uID = gTray.iconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = gTray.callbackMessage;
  // A shared icon at the system's default size: the system frees it.
  data.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kAppIconResource));
  lstrcpynA(data.szTip, gTray.tip.c_str(), sizeof data.szTip);
  if (!Shell_NotifyIconA(NIM_ADD, &data)) {
    // Until the taskbar exists (early at log-on, or while Explorer restarts);
    // it announces itself with TaskbarCreated.
    Report(TrayReport::NoHost, "Shell_NotifyIcon failed");
    return false;
  }
  Report(TrayReport::Shown, "");
  return true;
}

// A restarted Explorer has forgotten every icon and announces itself to
// every top-level window; without this the bridge would run on with no face
// at all. A window of its own receives it, so that the bridge's window keeps
// its procedure untouched.
LRESULT CALLBACK TaskbarListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == gTray.taskbarCreated && gTray.taskbarCreated != 0) {
    if (gTray.wanted) AddIcon();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void StartTaskbarListener() {
  if (gTray.listener != nullptr) return;
  constexpr char kListenerClass[] = "Quorvane Bridge Taskbar Listener";
  gTray.taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = TaskbarListenerProcedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kListenerClass;
  RegisterClassExA(&windowClass);
  // Top-level (the announcement is broadcast to top-level windows) and never shown.
  gTray.listener =
      CreateWindowExA(0, kListenerClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
  // A bridge started with more rights than Explorer's would not receive it otherwise.
  if (gTray.listener != nullptr) {
    ChangeWindowMessageFilterEx(gTray.listener, gTray.taskbarCreated, MSGFLT_ALLOW, nullptr);
  }
}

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
  gTray.window = ToHwnd(window);
  gTray.iconId = settings.iconId;
  gTray.callbackMessage = settings.callbackMessage;
  gTray.tip = settings.tip ? settings.tip : "";
  gTray.report = settings.report;
  gTray.wanted = true;
  StartTaskbarListener();
  return AddIcon();
}

void RemoveTrayIcon(WindowHandle window) {
  gTray.wanted = false;
  if (gTray.listener != nullptr) DestroyWindow(gTray.listener);
  gTray.listener = nullptr;
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = ToHwnd(window);
  data.uID = gTray.iconId;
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
  if (MessageBoxIndirectA(&params) == 0) Report(TrayReport::NoAboutBox, "error " + std::to_string(GetLastError()));
  if (closed) closed();
}

void OpenWebPage(WindowHandle owner, const char* url) {
  // Values up to 32 are errors.
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteA(ToHwnd(owner), "open", url, nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) Report(TrayReport::NoBrowser, "ShellExecute error " + std::to_string(result));
}

}  // namespace platform
