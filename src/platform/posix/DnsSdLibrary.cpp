#include "platform/DnsSdLibrary.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// A value the user set is left as it is.
void PrepareDnsSdLibrary() { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); }

// systemd's own test of whether it is the init system; root needs no sudo,
// and a root machine often has none.
std::string DnsSdDaemonStartCommand() {
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  struct stat status {};
  if (::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode)) {
    return sudo + "systemctl enable --now avahi-daemon";
  }
  return sudo + "service avahi-daemon start";
}

}  // namespace platform
