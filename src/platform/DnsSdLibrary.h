// What the system's DNS-SD client library needs to know before it is loaded.
#pragma once

#include <string>

namespace platform {

// On Linux the library is Avahi's compatibility layer, which warns on
// stderr at every start unless told that its use is deliberate; that is
// said here, once, before the first load. Elsewhere nothing is needed.
void PrepareDnsSdLibrary();

// The command that starts the DNS-SD daemon now and at every boot, for a
// user who finds it not running; empty where there is none to give.
std::string DnsSdDaemonStartCommand();

}  // namespace platform
