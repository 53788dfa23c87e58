#include "app/AnalyticsSettings.h"

#include <string>

#include "hub/SettingWord.h"

namespace {

constexpr std::int32_t kHeartbeatIntervalMs = 1'800'000;

}  // namespace

bool DoNotTrackRequested(const char* doNotTrack) {
  // Any value but an empty one or a word for off asks not to be tracked.
  const SettingWord word = ReadSettingWord(doNotTrack);
  return word == SettingWord::On || word == SettingWord::Other;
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
