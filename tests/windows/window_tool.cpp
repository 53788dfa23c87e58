// What another Windows process can do to a running bridge, for tests:
//   window_tool find    exit 0 when the bridge's window exists, 1 otherwise
//   window_tool close   FindWindowA + SendMessageA(WM_CLOSE); prints "closed"
//                       once the bridge has handled it, exit 0; 1 without a window
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HWND window = FindWindowA("Quorvane Bridge Window", "Quorvane Bridge");
  if (std::strcmp(argv[1], "find") == 0) return window != nullptr ? 0 : 1;
  if (std::strcmp(argv[1], "close") == 0) {
    if (window == nullptr) return 1;
    SendMessageA(window, WM_CLOSE, 0, 0);
    std::printf("closed\n");
    return 0;
  }
  return 2;
}
