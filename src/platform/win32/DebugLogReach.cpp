#include "platform/DebugLog.h"

namespace platform {

// Kept apart from WriteDebugLine, which the unit tests replace with a
// writer to stderr.
bool DebugLogReachesOnlyADebugger() { return true; }

}  // namespace platform
