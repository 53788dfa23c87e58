// What a user and the shell do to the bridge's tray icon, seen from another
// Windows process, for tests:
//   tray_tool notify <message> [send]  posts the icon's callback message with a
//                       mouse message (lup, rup, ldbl, move) to the bridge's
//                       window; with "send", sends it and prints "handled" once
//                       the bridge has handled it, "timeout" after 10 s
//   tray_tool command <id>  sends WM_COMMAND and prints the bridge's answer
//   tray_tool menu <seconds>  waits for the popup menu and prints its
//                       window's rectangle
//   tray_tool draw <x> <y> <entry>...  shows a popup menu of these entries at
//                       that point, as the bridge shows its own at the cursor:
//                       a reference for what the bridge's menu must
//                       look like; prints its rectangle and one line per entry
//                       (position and screen rectangle), and returns when it is
//                       dismissed. An entry is "-" for a separator, else its text
//                       with any of "|checked", "|grayed", "|default" after it
//   tray_tool nomenu    exit 0 when no popup menu is on screen
//   tray_tool key <vk>  posts a key press to the popup menu
//   tray_tool window    prints the bridge window's handle
//   tray_tool icon <seconds> [window]  waits for the icon of the bridge's (or
//                       that) window and prints its rectangle on the screen
//   tray_tool noicon <seconds> [window]  waits until that icon is gone
//   tray_tool restart-taskbar  what a restarted Explorer does: forgets the
//                       bridge's icon, then announces TaskbarCreated to all
//   tray_tool about <seconds>  waits for the About box and prints its
//                       rectangle, its text, and the rectangles of its icon and
//                       its OK button; "cancel" when it has a Cancel button
//   tray_tool boxes     prints how many About boxes are open
//   tray_tool cursor    prints the cursor position
// Exit code 1 when what was waited for did not come.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UINT kTrayNotify = WM_APP + 0;
constexpr WPARAM kTrayIconId = 1;
constexpr char kCaption[] = "Quorvane Bridge";

HWND BridgeWindow() { return FindWindowA("Quorvane Bridge Window", kCaption); }

bool Expired(DWORD deadline) { return static_cast<LONG>(GetTickCount() - deadline) >= 0; }

DWORD DeadlineIn(const char* seconds) { return GetTickCount() + 1000 * static_cast<DWORD>(std::atoi(seconds)); }

HWND VisibleMenuWindow() {
  for (HWND w = FindWindowExA(nullptr, nullptr, "#32768", nullptr); w != nullptr;
       w = FindWindowExA(nullptr, w, "#32768", nullptr)) {
    if (IsWindowVisible(w)) return w;
  }
  return nullptr;
}

// Whether the shell holds the bridge's icon: a modification that changes
// nothing succeeds only for an icon the shell knows.
bool IconPresent(HWND owner) {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = kTrayIconId;
  return data.hWnd != nullptr && Shell_NotifyIconA(NIM_MODIFY, &data);
}

// Where the icon is drawn: Wine's taskbar draws the icons itself, from its
// right end, each a small icon with a border of 2 pixels around it; the
// bridge's icon is the only one.
RECT IconRect() {
  RECT taskbar{};
  GetWindowRect(FindWindowA("Shell_TrayWnd", nullptr), &taskbar);
  const LONG width = GetSystemMetrics(SM_CXSMICON) + 4;
  return RECT{taskbar.right - width, taskbar.top, taskbar.right, taskbar.bottom};
}

LPARAM MouseMessage(const char* name) {
  if (std::strcmp(name, "lup") == 0) return WM_LBUTTONUP;
  if (std::strcmp(name, "rup") == 0) return WM_RBUTTONUP;
  if (std::strcmp(name, "ldbl") == 0) return WM_LBUTTONDBLCLK;
  if (std::strcmp(name, "move") == 0) return WM_MOUSEMOVE;
  return -1;
}

void PrintRect(const char* what, const RECT& rect) {
  std::printf("%s\t%ld\t%ld\t%ld\t%ld\n", what, rect.left, rect.top, rect.right, rect.bottom);
}

// Menus live in the process that made them, so another process cannot read
// the bridge's entries; it can draw the expected ones the same way instead.
int DrawReferenceMenu(POINT at, int count, char** entries) {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "tray_tool reference";
  RegisterClassA(&windowClass);
  const HWND owner = CreateWindowExA(0, windowClass.lpszClassName, "reference", 0, 0, 0, 100, 100, nullptr, nullptr,
                                     windowClass.hInstance, nullptr);
  const HMENU menu = CreatePopupMenu();
  UINT id = 1;
  for (int i = 0; i < count; ++i) {
    std::string entry = entries[i];
    if (entry == "-") {
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    bool isDefault = false;
    for (std::size_t bar; (bar = entry.rfind('|')) != std::string::npos; entry.erase(bar)) {
      const std::string flag = entry.substr(bar + 1);
      if (flag == "checked") flags |= MF_CHECKED;
      if (flag == "grayed") flags |= MF_GRAYED | MF_DISABLED;
      if (flag == "default") isDefault = true;
    }
    AppendMenuA(menu, flags, id, entry.c_str());
    if (isDefault) SetMenuDefaultItem(menu, id, FALSE);
    ++id;
  }
  SetForegroundWindow(owner);
  // Reports the layout once the menu is on screen, from a thread of its own
  // while the menu's modal loop runs here.
  struct Report {
    HMENU menu;
    int count;
  } report{menu, count};
  HANDLE reporter = CreateThread(
      nullptr, 0,
      [](LPVOID param) -> DWORD {
        auto* r = static_cast<Report*>(param);
        HWND menuWindow;
        while ((menuWindow = VisibleMenuWindow()) == nullptr) Sleep(10);
        RECT rect{};
        GetWindowRect(menuWindow, &rect);
        PrintRect("menu", rect);
        for (int position = 0; position < r->count; ++position) {
          GetMenuItemRect(nullptr, r->menu, static_cast<UINT>(position), &rect);
          char what[32];
          std::snprintf(what, sizeof what, "item\t%d", position);
          PrintRect(what, rect);
        }
        std::fflush(stdout);
        return 0;
      },
      &report, 0, nullptr);
  TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN, at.x, at.y, 0,
                 owner, nullptr);
  WaitForSingleObject(reporter, 5000);
  CloseHandle(reporter);
  DestroyMenu(menu);
  DestroyWindow(owner);
  return 0;
}

// The controls of a message box: its text, its icon, its buttons.
constexpr int kBoxTextId = 0xFFFF;
constexpr int kBoxIconId = 0x0440;

int PrintAboutBox(HWND box) {
  RECT rect{};
  GetWindowRect(box, &rect);
  PrintRect("box", rect);
  char text[1024] = {};
  GetDlgItemTextA(box, kBoxTextId, text, sizeof text);
  // One "text" line per line of the box's text, so that an empty one shows.
  for (char *line = text, *end; line != nullptr; line = end ? end + 1 : nullptr) {
    end = std::strchr(line, '\n');
    if (end) *end = '\0';
    std::printf("text\t%s\n", line);
  }
  const HWND icon = GetDlgItem(box, kBoxIconId);
  if (icon != nullptr && GetWindowRect(icon, &rect)) PrintRect("icon", rect);
  const HWND ok = GetDlgItem(box, IDOK);
  if (ok != nullptr && GetWindowRect(ok, &rect)) PrintRect("ok", rect);
  if (GetDlgItem(box, IDCANCEL) != nullptr) std::printf("cancel\n");
  return 0;
}

BOOL CALLBACK CountBox(HWND window, LPARAM param) {
  char className[16] = {};
  char title[64] = {};
  GetClassNameA(window, className, sizeof className);
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(className, "#32770") == 0 && std::strcmp(title, kCaption) == 0 && IsWindowVisible(window)) {
    ++*reinterpret_cast<int*>(param);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if (verb == "notify" && argc >= 3) {
    const HWND bridge = BridgeWindow();
    const LPARAM mouse = MouseMessage(argv[2]);
    if (bridge == nullptr || mouse < 0) return 1;
    if (argc >= 4 && std::strcmp(argv[3], "send") == 0) {
      DWORD_PTR result = 0;
      const bool handled = SendMessageTimeoutA(bridge, kTrayNotify, kTrayIconId, mouse, SMTO_NORMAL, 10000, &result);
      std::printf("%s\n", handled ? "handled" : "timeout");
      return handled ? 0 : 1;
    }
    return PostMessageA(bridge, kTrayNotify, kTrayIconId, mouse) ? 0 : 1;
  }
  if (verb == "command" && argc >= 3) {
    const HWND bridge = BridgeWindow();
    if (bridge == nullptr) return 1;
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(bridge, WM_COMMAND, static_cast<WPARAM>(std::atoi(argv[2])), 0, SMTO_NORMAL, 10000,
                             &result)) {
      std::printf("timeout\n");
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(result));
    return 0;
  }
  if (verb == "menu" && argc >= 3) {
    const DWORD deadline = DeadlineIn(argv[2]);
    HWND menuWindow;
    while ((menuWindow = VisibleMenuWindow()) == nullptr) {
      if (Expired(deadline)) return 1;
      Sleep(20);
    }
    RECT rect{};
    GetWindowRect(menuWindow, &rect);
    PrintRect("menu", rect);
    return 0;
  }
  if (verb == "draw" && argc >= 4) {
    return DrawReferenceMenu(POINT{std::atoi(argv[2]), std::atoi(argv[3])}, argc - 4, argv + 4);
  }
  if (verb == "nomenu") return VisibleMenuWindow() == nullptr ? 0 : 1;
  if (verb == "key" && argc >= 3) {
    const HWND menuWindow = VisibleMenuWindow();
    if (menuWindow == nullptr) return 1;
    const WPARAM key = static_cast<WPARAM>(std::strtoul(argv[2], nullptr, 0));
    PostMessageA(menuWindow, WM_KEYDOWN, key, 0);
    PostMessageA(menuWindow, WM_KEYUP, key, 0);
    return 0;
  }
  if ((verb == "icon" || verb == "noicon") && argc >= 3) {
    const DWORD deadline = DeadlineIn(argv[2]);
    const bool wantIcon = verb == "icon";
    // The window's handle as "window" printed it, so that an icon left behind
    // by a bridge that has ended is found too.
    const HWND owner = argc >= 4 ? reinterpret_cast<HWND>(std::strtoull(argv[3], nullptr, 0)) : BridgeWindow();
    while (IconPresent(owner) != wantIcon) {
      if (Expired(deadline)) return 1;
      Sleep(20);
    }
    if (wantIcon) {
      const RECT rect = IconRect();
      PrintRect("icon", rect);
    }
    return 0;
  }
  if (verb == "restart-taskbar") {
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = BridgeWindow();
    data.uID = kTrayIconId;
    if (data.hWnd == nullptr || !Shell_NotifyIconA(NIM_DELETE, &data) || IconPresent(data.hWnd)) return 1;
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(HWND_BROADCAST, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 10000,
                               &result)
               ? 0
               : 1;
  }
  if (verb == "window") {
    const HWND bridge = BridgeWindow();
    if (bridge == nullptr) return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(bridge)));
    return 0;
  }
  if (verb == "about" && argc >= 3) {
    const DWORD deadline = DeadlineIn(argv[2]);
    HWND box;
    while ((box = FindWindowA("#32770", kCaption)) == nullptr || !IsWindowVisible(box)) {
      if (Expired(deadline)) return 1;
      Sleep(20);
    }
    return PrintAboutBox(box);
  }
  if (verb == "boxes") {
    int count = 0;
    EnumWindows(CountBox, reinterpret_cast<LPARAM>(&count));
    std::printf("%d\n", count);
    return 0;
  }
  if (verb == "cursor") {
    POINT cursor{};
    GetCursorPos(&cursor);
    std::printf("%ld\t%ld\n", cursor.x, cursor.y);
    return 0;
  }
  return 2;
}
