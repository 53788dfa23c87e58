// The usage-report client's configuration, from the bridge's settings.
#pragma once

#include <string>
#include <vector>

#include "analytics/AnalyticsClient.h"

inline constexpr char kDefaultAnalyticsAppKey[] = "A-EU-5072806421";

// True when DO_NOT_TRACK asks for no reports: any value but unset, empty,
// "0", "false", "no" or "off" (in any case).
bool DoNotTrackRequested(const char* doNotTrack);

// The arguments are the values of QUORVANE_ANALYTICS_APP_KEY,
// QUORVANE_ANALYTICS_HOST and DO_NOT_TRACK (null: unset). An empty App Key,
// given or because DO_NOT_TRACK asks for it, turns the reports off; so does a
// key of region SH without a host that is an http or https URL.
AnalyticsConfig BridgeAnalyticsConfig(const char* appKey, const char* host, const char* doNotTrack);

// What is wrong with the same settings, one line each for the user, saying
// what the bridge does instead; none when reports are off by choice.
std::vector<std::string> AnalyticsSettingsProblems(const char* appKey, const char* host, const char* doNotTrack);

// The line at start that reports are on, where they go and how to turn them
// off, for a configuration whose reports run.
std::string UsageReportsOnText(const AnalyticsConfig& config);
