// SIGINT, SIGTERM and SIGHUP become WM_CLOSE for the window: every thread
// holds them, and one thread of their own takes them with sigwait.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/MessageWindow.h"
#include "platform/posix/Window.h"

namespace platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void HoldTerminationRequests() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void RouteTerminationToWindow(WindowHandle window) {
  const sigset_t signals = TerminationSignals();
  std::thread([window, signals] {
    bool asked = false;
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (asked) {
        // A second request while the first is still being handled ends the process.
        ::signal(received, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(received);
        continue;
      }
      asked = true;
      SentMessage sent;
      sent.message = {window, WM_CLOSE, 0, 0};
      window->queue->Send(std::move(sent));
    }
  }).detach();
}

}  // namespace platform
