// A Wine window that records the keys it receives, for the "/key" test. It
// prints "ready" once it has the focus and has seen its own F12 come back
// through keybd_event, then one line per WM_KEYDOWN, WM_KEYUP and WM_CHAR:
// "down <vk>", "up <vk>", "char <code>" (decimal). A tap of F12 queued
// before it was ready may still follow.
#include <windows.h>

#include <cstdio>

namespace {

bool gReady = false;

LRESULT CALLBACK ReceiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (gReady) {
        std::printf("down %u\n", static_cast<unsigned>(wParam));
        std::fflush(stdout);
      }
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (gReady) {
        std::printf("up %u\n", static_cast<unsigned>(wParam));
        std::fflush(stdout);
      } else if (wParam == VK_F12) {
        // Ready after the whole tap, so its key-up is not taken for the test's.
        gReady = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
      return 0;
    case WM_CHAR:
      if (gReady) {
        std::printf("char %u\n", static_cast<unsigned>(wParam));
        std::fflush(stdout);
      }
      return 0;
    case WM_TIMER:
      // Until the first F12 is seen, keep asking for focus and tapping F12.
      if (!gReady) {
        SetForegroundWindow(window);
        SetFocus(window);
        keybd_event(VK_F12, 0, 0, 0);
        keybd_event(VK_F12, 0, KEYEVENTF_KEYUP, 0);
      } else {
        KillTimer(window, 1);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace

int main() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = ReceiverProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "Quorvane Key Receiver";
  if (RegisterClassA(&windowClass) == 0) return 1;
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, "Key Receiver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                320, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 1;
  SetTimer(window, 1, 100, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}
