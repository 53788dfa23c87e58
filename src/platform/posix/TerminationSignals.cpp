// SIGINT, SIGTERM and SIGHUP become WM_CLOSE for the window: every thread
// holds them, and a worker of their own takes them from a signalfd, beside
// an eventfd that its stop signals, so the process's end joins it.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/MessageWindow.h"
#include "platform/Worker.h"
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

struct SignalRoute {
  SignalRoute() : stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    worker.SetStopWake([this] {
      const std::uint64_t one = 1;
      // Fails only when the counter is full, and then a wake-up is pending anyway.
      [[maybe_unused]] const ssize_t written = ::write(stop, &one, sizeof one);
    });
  }
  ~SignalRoute() {
    worker.Stop();
    worker.Join();
    ::close(stop);
  }

  void Run(WindowHandle window) {
    const sigset_t signals = TerminationSignals();
    const int taken = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (taken < 0) return;
    bool asked = false;
    pollfd waits[2] = {{taken, POLLIN, 0}, {stop, POLLIN, 0}};
    while (!worker.Stopping()) {
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
      if (waits[1].revents != 0) break;
      signalfd_siginfo info{};
      if ((waits[0].revents & POLLIN) == 0 || ::read(taken, &info, sizeof info) != sizeof info) continue;
      const int received = static_cast<int>(info.ssi_signo);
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
    ::close(taken);
  }

  const int stop;
  // Last, so that it goes first: its thread uses what is above.
  Worker worker;
};

}  // namespace

void HoldTerminationRequests() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void RouteTerminationToWindow(WindowHandle window) {
  // Lives until the process ends, which stops and joins its thread.
  static SignalRoute route;
  route.worker.Start([window] { route.Run(window); });
}

}  // namespace platform
