// The usage-report client's configuration, from the bridge's settings.
#pragma once

#include "analytics/AnalyticsClient.h"

inline constexpr char kDefaultAnalyticsAppKey[] = "A-EU-5072806421";

// True when DO_NOT_TRACK asks for no reports: any value but unset, empty,
// "0", "false", "no" or "off" (in any case).
bool DoNotTrackRequested(const char* doNotTrack);

// The arguments are the values of QUORVANE_ANALYTICS_APP_KEY,
// QUORVANE_ANALYTICS_HOST and DO_NOT_TRACK (null: unset). An empty App Key,
// given or because DO_NOT_TRACK asks for it, turns the reports off.
AnalyticsConfig BridgeAnalyticsConfig(const char* appKey, const char* host, const char* doNotTrack);
