#include "app/AnalyticsSettings.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

constexpr std::int32_t kHeartbeatIntervalMs = 1'800'000;

std::string Lowered(const char* text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

}  // namespace

bool DoNotTrackRequested(const char* doNotTrack) {
  if (doNotTrack == nullptr) return false;
  const std::string value = Lowered(doNotTrack);
  return !(value.empty() || value == "0" || value == "false" || value == "no" || value == "off");
}

AnalyticsConfig BridgeAnalyticsConfig(const char* appKey, const char* host, const char* doNotTrack) {
  AnalyticsConfig config;
  // The App Key is a setting so that a deployment can change it or, with an
  // empty value, turn usage reports off; DO_NOT_TRACK does the same.
  config.appKey = DoNotTrackRequested(doNotTrack) ? "" : appKey ? appKey : kDefaultAnalyticsAppKey;
  config.host = host ? host : "";
  config.isDebug = false;
  config.flushIntervalMs = 0;
  config.heartbeatIntervalMs = kHeartbeatIntervalMs;
  return config;
}
