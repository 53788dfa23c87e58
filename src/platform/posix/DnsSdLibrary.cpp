#include "platform/DnsSdLibrary.h"

#include <stdlib.h>

namespace platform {

// A value the user set is left as it is.
void PrepareDnsSdLibrary() { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); }

}  // namespace platform
