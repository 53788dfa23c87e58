#include "platform/DnsSdLibrary.h"

namespace platform {

// The system's DNS-SD library needs nothing before it is loaded.
void PrepareDnsSdLibrary() {}

}  // namespace platform
