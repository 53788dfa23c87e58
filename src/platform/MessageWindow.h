// The hidden message window: a queue of window messages served by the thread
// that created the window, the hub through which every other thread hands
// work to that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct Window;
using WindowHandle = Window*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WindowProcedure = LRESULT (*)(WindowHandle, std::uint32_t, WPARAM, LPARAM);

constexpr std::uint32_t WM_CREATE = 0x0001;
constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_ENDSESSION = 0x0016;
constexpr std::uint32_t WM_COMMAND = 0x0111;
constexpr std::uint32_t WM_INITMENUPOPUP = 0x0117;
constexpr std::uint32_t WM_APP = 0x8000;

// The lParam of a WM_CLOSE that CloseWindowInOtherProcess delivered, where
// the platform can tell it apart (Linux); elsewhere that WM_CLOSE carries 0.
constexpr LPARAM kCloseFromOtherProcess = 0x436C6F73;

// Posted messages a window's queue holds at most; a post beyond it fails.
constexpr std::size_t kPostedMessageLimit = 10000;

struct WindowMessage {
  WindowHandle window = nullptr;
  std::uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

enum class CreateResult { Created, Failed, NameTaken };

bool RegisterWindowClass(const char* className, WindowProcedure procedure);
void UnregisterWindowClass(const char* className);

// Creates the window on the calling thread, which must then run its message
// loop. The procedure receives WM_CREATE before this returns. `result` tells
// a window of the same class and title that already exists (possibly in
// another process of the same user) apart from other failures.
WindowHandle CreateMessageWindow(const char* className, const char* title, CreateResult* result = nullptr);

// Who holds the name of a window of this class and title, as far as the
// system can prove it. Asking never waits on the holder.
struct WindowHolder {
  enum class Kind {
    None,       // nobody answers to the name
    ThisUser,   // a window of a process of this user: `processId`
    OtherUser,  // a process of another user: `processId` (0 when unknown) and `user`
    Silent,     // something holds the name but does not let itself be reached
  };
  Kind kind = Kind::None;
  std::uint32_t processId = 0;
  std::string user;  // OtherUser: the account as the system shows it ("uid 1001")
  std::string name;  // the name as a person looks it up with the system's tools
};
WindowHolder FindWindowHolder(const char* className, const char* title);

// True when a window of this class and title exists in a process of the
// same user; that process's id goes to `processId` when it is given.
bool FindMessageWindow(const char* className, const char* title, std::uint32_t* processId = nullptr);

// Sends WM_CLOSE to the window of this class and title in another process of
// the same user and returns once that window has handled it. False when
// there is no such window.
bool CloseWindowInOtherProcess(const char* className, const char* title);

// Never waits for the window thread. Fails when the window is gone or its
// queue already holds kPostedMessageLimit messages.
bool PostWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

// Runs the procedure on the window's thread and returns its result; called
// on that thread, it runs the procedure at once.
LRESULT SendWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

// Blocks until a message arrives; false for the quit message, whose exit
// code is then in `message.wParam`.
bool GetWindowMessage(WindowMessage& message);
LRESULT DispatchWindowMessage(const WindowMessage& message);

// Posts the quit message to the calling thread's queue.
void PostQuitMessage(int exitCode);

// Default handling: WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProcedure(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);
void DestroyMessageWindow(WindowHandle window);

// Holds the process's termination requests (SIGINT, SIGTERM and SIGHUP on
// POSIX, console close on Windows) until RouteTerminationToWindow. Call it
// before the window exists and before any other thread is started, so that
// a request arriving while the window is being made is not lost and every
// thread inherits the set-up.
void HoldTerminationRequests();

// From now on each termination request held or arriving becomes WM_CLOSE
// for this window.
void RouteTerminationToWindow(WindowHandle window);

}  // namespace platform
