#include "analytics/AnalyticsLog.h"

#include "platform/DebugLog.h"

void analyticsLog(const std::string& message) { platform::WriteDebugLine("Analytics: " + message); }
