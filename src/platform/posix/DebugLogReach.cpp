/*
 * Answers false because debug lines go to stderr here, which is not limited to debuggers.
 */
#include "platform/DebugLog.h"

namespace platform {

bool DebugLogReachesOnlyADebugger() { return false; }

}  // namespace platform
