// What the system's DNS-SD client library needs to know before it is loaded.
#pragma once

namespace platform {

// On Linux the library is Avahi's compatibility layer, which warns on
// stderr at every start unless told that its use is deliberate; that is
// said here, once, before the first load. Elsewhere nothing is needed.
void PrepareDnsSdLibrary();

}  // namespace platform
