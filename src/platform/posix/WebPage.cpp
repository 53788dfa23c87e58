// Opening a web page on Linux desktops: xdg-open, started without waiting
// and reaped by a worker that looks for ended children twice a second.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Tray.h"
#include "platform/Worker.h"
#include "platform/posix/TrayReport.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kOpener[] = "xdg-open";

// The bridge's threads hold the termination signals for the window; the
// browser must not inherit that.
bool PrepareChildSignals(posix_spawnattr_t& attributes) {
  if (posix_spawnattr_init(&attributes) != 0) return false;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return true;
}

// So that the window thread never waits for the browser. Lives until the
// process ends, which stops and joins its worker.
class Reaper {
 public:
  ~Reaper() {
    worker_.Stop();
    worker_.Join();
  }
  void Add(pid_t child) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      children_.push_back(child);
    }
    // Without a thread the child stays a zombie until the bridge ends.
    if (!worker_.Started())
      worker_.Start([this] { worker_.Every(std::chrono::milliseconds(500), [this] { Reap(); }); });
  }

 private:
  void Reap() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(children_, [](pid_t child) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      return ended == child || (ended < 0 && errno != EINTR);
    });
  }

  std::mutex mutex_;
  std::vector<pid_t> children_;
  // Last, so that it goes first: its thread uses what is above.
  Worker worker_;
};

void ReapLater(pid_t child) {
  static Reaper reaper;
  reaper.Add(child);
}

}  // namespace

void OpenWebPage(WindowHandle, const char* url) {
  posix_spawnattr_t attributes;
  if (!PrepareChildSignals(attributes)) return;
  std::string program = kOpener;
  std::string address = url;
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t child = 0;
  const int r = posix_spawnp(&child, kOpener, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (r != 0) {
    ReportTray(TrayReport::NoBrowser,
               std::string(kOpener) + ": " + std::strerror(r) + " (errno " + std::to_string(r) + ")");
    return;
  }
  ReapLater(child);
}

}  // namespace platform
