// Opening a web page on Linux desktops: xdg-open, started without waiting
// and reaped on a thread of its own.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Tray.h"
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

// So that the window thread never waits for the browser.
void ReapLater(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the bridge ends.
  }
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
