#include "platform/MessageWindow.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/WindowClasses.h"
#include "platform/win32/ControlChannel.h"

namespace platform {
namespace {

HWND AsHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }
WindowHandle AsHandle(HWND window) { return reinterpret_cast<WindowHandle>(window); }

HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

// The Win32 class points at one trampoline; each window keeps a record with
// its class's procedure in its user data.
struct WindowRecord {
  WindowProcedure procedure = nullptr;
  // Posted messages waiting in this window's queue, counted by us: Windows
  // refuses posts beyond its quota of 10 000, Wine does not.
  std::atomic<long> posted{0};
};

// The record of the window being made on this thread, until its first message stores it.
thread_local WindowRecord* tCreating = nullptr;

LRESULT CALLBACK Trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Null for windows that are not ours (a menu of this thread, say), whose user data means something else.
WindowRecord* RecordOf(HWND window) {
  if (::GetWindowLongPtrA(window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(Trampoline)) return nullptr;
  return reinterpret_cast<WindowRecord*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
}

LRESULT CALLBACK Trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* record = reinterpret_cast<WindowRecord*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (record == nullptr && tCreating != nullptr) {
    record = tCreating;
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record));
  }
  if (record == nullptr) return ::DefWindowProcA(window, message, wParam, lParam);
  // Requests from other processes (--status, --monitor) are the channel's, not the procedure's.
  if (LRESULT answered = 0; message == WM_COPYDATA && AnswerControlCopyData(window, wParam, lParam, answered))
    return answered;
  const LRESULT result = record->procedure(AsHandle(window), message, wParam, lParam);
  // Posts to a destroyed window fail from now on. The record itself is never
  // freed: another thread may have read it just before.
  if (message == WM_NCDESTROY) ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
  return result;
}

}  // namespace

bool RegisterWindowClass(const char* className, WindowProcedure procedure) {
  if (!AddWindowClass(className, procedure)) return false;
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = Trampoline;
  windowClass.hInstance = Instance();
  windowClass.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = className;
  if (::RegisterClassExA(&windowClass) != 0) return true;
  // A class the system still holds (its windows outlived an unregistration) goes on serving.
  if (::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) RemoveWindowClass(className);
  return false;
}

void UnregisterWindowClass(const char* className) {
  ::UnregisterClassA(className, Instance());
  RemoveWindowClass(className);
}

WindowHandle CreateMessageWindow(const char* className, const char* title, CreateResult* result) {
  WindowCreation creation(className, result);
  CreateResult& outcome = creation.outcome;
  const WindowProcedure procedure = creation.procedure;
  if (procedure == nullptr) return nullptr;
  if (::FindWindowA(className, title) != nullptr) {
    outcome = CreateResult::NameTaken;
    return nullptr;
  }
  // A top-level window that is never shown: FindWindowA from other processes
  // finds top-level windows only, which a message-only window is not.
  auto* record = new WindowRecord;
  record->procedure = procedure;
  tCreating = record;
  HWND window = ::CreateWindowExA(0, className, title, 0, 0, 0, 100, 100, nullptr, nullptr, Instance(), nullptr);
  tCreating = nullptr;
  if (window == nullptr) return nullptr;  // the record is kept: the window may have seen it
  outcome = CreateResult::Created;
  return AsHandle(window);
}

// Another account's process on the same desktop may show a window of the
// same class and title; only one of this user's counts as the bridge.
WindowHolder FindWindowHolder(const char* className, const char* title) {
  WindowHolder holder;
  holder.name = std::string("window class \"") + className + "\", title \"" + title + "\"";
  for (HWND window = ::FindWindowExA(nullptr, nullptr, className, title); window != nullptr;
       window = ::FindWindowExA(nullptr, window, className, title)) {
    DWORD processId = 0;
    std::string account;
    if (WindowOfThisUser(window, &processId, &account)) {
      holder.kind = WindowHolder::Kind::ThisUser;
      holder.processId = processId;
      holder.user.clear();
      return holder;
    }
    if (holder.kind == WindowHolder::Kind::None) {
      holder.kind = WindowHolder::Kind::OtherUser;
      holder.processId = processId;
      holder.user = account;
    }
  }
  return holder;
}

bool FindMessageWindow(const char* className, const char* title, std::uint32_t* processId) {
  const WindowHolder holder = FindWindowHolder(className, title);
  if (holder.kind != WindowHolder::Kind::ThisUser) return false;
  if (processId != nullptr) *processId = holder.processId;
  return true;
}

bool CloseWindowInOtherProcess(const char* className, const char* title) {
  HWND window = FindWindowOfThisUser(className, title);
  if (window == nullptr) return false;
  // Returns once the window's thread has handled it (or the window is gone).
  ::SendMessageA(window, WM_CLOSE, 0, 0);
  return true;
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return false;
  HWND hwnd = AsHwnd(window);
  WindowRecord* record = RecordOf(hwnd);
  if (record == nullptr) return false;  // not (or no longer) a window of ours
  if (record->posted.fetch_add(1) >= static_cast<long>(kPostedMessageLimit)) {
    record->posted.fetch_sub(1);
    return false;
  }
  if (!::PostMessageA(hwnd, message, wParam, lParam)) {
    record->posted.fetch_sub(1);
    return false;
  }
  return true;
}

LRESULT SendWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return 0;
  return ::SendMessageA(AsHwnd(window), message, wParam, lParam);
}

bool GetWindowMessage(WindowMessage& message) {
  MSG msg{};
  const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
  message = {AsHandle(msg.hwnd), msg.message, msg.wParam, msg.lParam};
  if (got == 0 || got == -1) {
    if (got == -1) message.wParam = 0;
    return false;
  }
  if (msg.hwnd != nullptr) {
    // Posts made by others (the shell's tray notifications) were never
    // counted; the count does not go below zero for them.
    if (WindowRecord* record = RecordOf(msg.hwnd)) {
      long now = record->posted.load();
      while (now > 0 && !record->posted.compare_exchange_weak(now, now - 1)) {
      }
    }
  }
  ::TranslateMessage(&msg);
  return true;
}

LRESULT DispatchWindowMessage(const WindowMessage& message) {
  MSG msg{};
  msg.hwnd = AsHwnd(message.window);
  msg.message = message.message;
  msg.wParam = message.wParam;
  msg.lParam = message.lParam;
  msg.time = static_cast<DWORD>(::GetMessageTime());
  return ::DispatchMessageA(&msg);
}

void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

LRESULT DefWindowProcedure(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcA(AsHwnd(window), message, wParam, lParam);
}

void DestroyMessageWindow(WindowHandle window) {
  if (window == nullptr) return;
  HWND hwnd = AsHwnd(window);
  if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
}

namespace {

std::mutex gTerminationMutex;
HWND gTerminationWindow = nullptr;
bool gTerminationHeld = false;  // a request came before the window was known

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  HWND window = nullptr;
  {
    std::lock_guard lock(gTerminationMutex);
    window = gTerminationWindow;
    if (window == nullptr) gTerminationHeld = true;
  }
  // Waits until the window has handled it: after a close event the system
  // ends the process as soon as this returns.
  if (window != nullptr) ::SendMessageA(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

void HoldTerminationRequests() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void RouteTerminationToWindow(WindowHandle window) {
  bool held = false;
  {
    std::lock_guard lock(gTerminationMutex);
    gTerminationWindow = AsHwnd(window);
    held = gTerminationHeld;
    gTerminationHeld = false;
  }
  if (held) ::PostMessageA(AsHwnd(window), WM_CLOSE, 0, 0);
}

}  // namespace platform
