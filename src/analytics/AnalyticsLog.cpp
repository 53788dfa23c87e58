/*
 * Prefixes each message and hands it to the hub's debug log.
 */
#include "analytics/AnalyticsLog.h"

#include "hub/Log.h"

void analyticsLog(const std::string& message) { LogDebug("Analytics: " + message); }
