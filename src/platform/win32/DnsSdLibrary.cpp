#include "platform/DnsSdLibrary.h"

namespace platform {

// The system's DNS-SD library needs nothing before it is loaded.
void PrepareDnsSdLibrary() {}

// The DNS-SD service comes with the software that installs it.
std::string DnsSdDaemonStartCommand() { return ""; }

}  // namespace platform
