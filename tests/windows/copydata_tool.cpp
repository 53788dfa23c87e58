// What another process can put into the bridge's WM_COPYDATA channel, which
// tells nothing true of its sender: the window named in wParam is the
// sender's say-so.
//   copydata_tool window        makes a window that takes every WM_COPYDATA,
//                               prints "window=<handle>", then "tag=<hex>" for
//                               each one it gets, until a line on standard input
//   copydata_tool ask <handle>  asks the bridge for its status in the name of
//                               that window (the request as it is, and behind
//                               16 bytes that stand for an asker's secret);
//                               prints "accepted=<a>,<b>"
//   copydata_tool reply         sends a reply piece "forged line", as if from
//                               the bridge, to every asker's reply window
//                               (bare, and behind 16 bytes); prints
//                               "askers=<n> taken=<n>", the windows found and
//                               the pieces they took
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr ULONG_PTR kRequestTag = 0x51565251;
constexpr ULONG_PTR kReplyTag = 0x51565250;

LRESULT CALLBACK TakeEverything(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    std::printf("tag=%08llx\n", static_cast<unsigned long long>(reinterpret_cast<COPYDATASTRUCT*>(lParam)->dwData));
    std::fflush(stdout);
    return TRUE;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT Send(HWND to, HWND from, ULONG_PTR tag, const std::string& bytes) {
  COPYDATASTRUCT data{};
  data.dwData = tag;
  data.cbData = static_cast<DWORD>(bytes.size());
  data.lpData = const_cast<char*>(bytes.data());
  DWORD_PTR result = 0;
  if (SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&data),
                          SMTO_ABORTIFHUNG, 5000, &result) == 0)
    return 0;
  return static_cast<LRESULT>(result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const HWND bridge = FindWindowA("Quorvane Bridge Window", "Quorvane Bridge");
  const std::string secret(16, 'S');
  if (std::strcmp(argv[1], "window") == 0) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = TakeEverything;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "Copydata Tool Window";
    RegisterClassExA(&windowClass);
    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr) return 1;
    std::printf("window=%llu\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
    std::fflush(stdout);
    const DWORD thread = GetCurrentThreadId();
    std::thread([thread] {
      char line[16];
      std::fgets(line, sizeof line, stdin);
      PostThreadMessageA(thread, WM_QUIT, 0, 0);
    }).detach();
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    return 0;
  }
  if (bridge == nullptr) return 1;
  if (std::strcmp(argv[1], "ask") == 0 && argc == 3) {
    const HWND named = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(argv[2], nullptr, 10)));
    const LRESULT bare = Send(bridge, named, kRequestTag, "status\n");
    const LRESULT behind = Send(bridge, named, kRequestTag, secret + "status\n");
    std::printf("accepted=%lld,%lld\n", static_cast<long long>(bare), static_cast<long long>(behind));
    return 0;
  }
  if (std::strcmp(argv[1], "reply") == 0) {
    int askers = 0;
    int taken = 0;
    for (HWND asker = FindWindowExA(HWND_MESSAGE, nullptr, "Quorvane Bridge Reply Window", nullptr); asker != nullptr;
         asker = FindWindowExA(HWND_MESSAGE, asker, "Quorvane Bridge Reply Window", nullptr)) {
      ++askers;
      taken += Send(asker, bridge, kReplyTag, "forged line\n") != 0;
      taken += Send(asker, bridge, kReplyTag, secret + "forged line\n") != 0;
    }
    std::printf("askers=%d taken=%d\n", askers, taken);
    return 0;
  }
  return 2;
}
