// The hidden window on POSIX systems: made on the thread whose queue serves
// it (MessageQueue.cpp), known to other processes through its presence
// (Presence.cpp), closed by termination signals (TerminationSignals.cpp).
// Posts, sends and the message loop go to the window's queue.
#include "platform/MessageWindow.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/WindowClasses.h"
#include "platform/posix/Window.h"

namespace platform {
namespace {

std::mutex gWindowsMutex;
// Windows and their queues are never freed: threads of other subsystems
// (signals, the bus, the network) may still post while the process exits.
std::vector<std::unique_ptr<Window>>& Windows() {
  static auto* windows = new std::vector<std::unique_ptr<Window>>;
  return *windows;
}

}  // namespace

bool RegisterWindowClass(const char* className, WindowProcedure procedure) {
  return AddWindowClass(className, procedure);
}

void UnregisterWindowClass(const char* className) { RemoveWindowClass(className); }

WindowHandle CreateMessageWindow(const char* className, const char* title, CreateResult* result) {
  WindowCreation creation(className, result);
  CreateResult& outcome = creation.outcome;
  const WindowProcedure procedure = creation.procedure;
  if (procedure == nullptr) return nullptr;

  auto window = std::make_unique<Window>();
  window->className = className;
  window->title = title;
  window->procedure = procedure;
  window->queue = CurrentThreadQueue();
  window->owner = std::this_thread::get_id();
  const CreateResult presence = window->presence.Start(className, title, [w = window.get()](int replySocket) {
    SentMessage sent;
    sent.message = {w, WM_CLOSE, 0, kCloseFromOtherProcess};
    sent.replySocket = replySocket;
    w->queue->Send(std::move(sent));
  });
  if (presence != CreateResult::Created) {
    outcome = presence;
    return nullptr;
  }

  WindowHandle handle = window.get();
  {
    std::lock_guard lock(gWindowsMutex);
    Windows().push_back(std::move(window));
  }
  handle->procedure(handle, WM_CREATE, 0, 0);
  outcome = CreateResult::Created;
  return handle;
}

LRESULT DefWindowProcedure(WindowHandle window, std::uint32_t message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyMessageWindow(window);
  return 0;
}

void DestroyMessageWindow(WindowHandle window) {
  // Only the first call gets past MarkDestroyed, so WM_DESTROY is delivered once even if its
  // handler destroys the window again.
  if (window == nullptr || !window->queue->MarkDestroyed(window->destroyed)) return;
  // Joins the presence thread, so this must not run on that thread. Afterwards no new close
  // request can arrive.
  window->presence.Stop();
  window->procedure(window, WM_DESTROY, 0, 0);
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return false;
  return window->queue->Post({window, message, wParam, lParam}, window->destroyed);
}

LRESULT SendWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return 0;
  if (window->owner == std::this_thread::get_id()) {
    // Queueing here would block forever, since this thread is the one that would have to answer.
    return window->procedure(window, message, wParam, lParam);
  }
  SentMessage sent;
  sent.message = {window, message, wParam, lParam};
  sent.reply = std::make_shared<std::promise<LRESULT>>();
  auto result = sent.reply->get_future();
  window->queue->Send(std::move(sent));
  // Blocks until the owner's Get has run the procedure, so the caller must not hold a lock that
  // procedure needs.
  return result.get();
}

bool GetWindowMessage(WindowMessage& message) { return CurrentThreadQueue()->Get(message); }

LRESULT DispatchWindowMessage(const WindowMessage& message) {
  // WM_QUIT from Get carries no window, for example.
  if (message.window == nullptr) return 0;
  return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

void PostQuitMessage(int exitCode) { CurrentThreadQueue()->Quit(exitCode); }

// The queue stores only a pointer, so the source must stay alive until it is removed, on this same
// thread.
void AddLoopSource(LoopSource& source) { CurrentThreadQueue()->AddSource(source); }

void RemoveLoopSource(LoopSource& source) { CurrentThreadQueue()->RemoveSource(source); }

}  // namespace platform
