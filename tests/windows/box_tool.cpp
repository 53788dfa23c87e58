// Finds a message box captioned "Quorvane Bridge" (dialog class "#32770"),
// prints its text and which buttons and style it shows, and closes it by
// pressing its OK button, as a user would.
//   box_tool <seconds> [hold]   exit 0 when a box was found and closed, 1 when
//                               none came; with "hold", the button is pressed
//                               only after a line on standard input
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTextId = 0xFFFF;  // the static control that holds a message box's text

}  // namespace

int main(int argc, char** argv) {
  const DWORD deadline = GetTickCount() + 1000 * static_cast<DWORD>(argc > 1 ? std::atoi(argv[1]) : 20);
  HWND box = nullptr;
  // Visible only once its set-up (text, buttons, z-order) is done.
  while ((box = FindWindowA("#32770", "Quorvane Bridge")) == nullptr || !IsWindowVisible(box)) {
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return 1;
    Sleep(50);
  }
  char text[512] = {};
  GetDlgItemTextA(box, kTextId, text, sizeof text);
  HWND ok = GetDlgItem(box, IDOK);
  const LONG_PTR exStyle = GetWindowLongPtrA(box, GWL_EXSTYLE);
  std::printf("text=%s\nok=%s\ncancel=%s\ntopmost=%s\n", text, ok != nullptr ? "yes" : "no",
              GetDlgItem(box, IDCANCEL) != nullptr ? "yes" : "no", (exStyle & WS_EX_TOPMOST) != 0 ? "yes" : "no");
  std::fflush(stdout);
  if (argc > 2 && std::strcmp(argv[2], "hold") == 0) {
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  }
  // BM_CLICK on the button sends the box the same WM_COMMAND a mouse click does.
  if (ok != nullptr) {
    SendMessageA(ok, BM_CLICK, 0, 0);
  } else {
    SendMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  return 0;
}
