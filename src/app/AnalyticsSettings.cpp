#include "app/AnalyticsSettings.h"

#include <string>

#include "analytics/Endpoints.h"
#include "analytics/TextUtilities.h"
#include "hub/SettingWord.h"

namespace {

constexpr std::int32_t kHeartbeatIntervalMs = 1'800'000;
constexpr char kSomeBaseUrl[] = "https://stats.example.org";

bool StartsWithWord(const std::string& text, const std::string& start) {
  if (text.size() < start.size()) return false;
  for (std::string::size_type i = 0; i < start.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != start[i]) return false;
  }
  return true;
}

// What the sender can post to: http or https, a host, no spaces.
bool IsBaseUrl(const std::string& text) {
  std::string::size_type hostAt = 0;
  if (StartsWithWord(text, "https://")) {
    hostAt = 8;
  } else if (StartsWithWord(text, "http://")) {
    hostAt = 7;
  } else {
    return false;
  }
  if (hostAt >= text.size() || text[hostAt] == '/' || text[hostAt] == ':') return false;
  return text.find_first_of(" \t\r\n") == std::string::npos;
}

std::string KeyOf(const char* appKey) { return appKey ? appKey : kDefaultAnalyticsAppKey; }

// A key for a service of one's own: valid with a base URL, invalid without.
bool IsSelfHostedKey(const std::string& key) {
  return resolveEndpoint(key, "").empty() && !resolveEndpoint(key, kSomeBaseUrl).empty();
}

std::string BaseUrlOf(const std::string& endpoint) {
  const std::string path = kEventsPath;
  return endpoint.size() > path.size() ? endpoint.substr(0, endpoint.size() - path.size()) : endpoint;
}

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
  config.appKey = DoNotTrackRequested(doNotTrack) ? "" : KeyOf(appKey);
  config.host = host ? host : "";
  // Reports that could never be delivered are not collected either.
  if (IsSelfHostedKey(config.appKey) && !IsBaseUrl(trimWhitespace(config.host))) config.appKey.clear();
  config.isDebug = false;
  config.flushIntervalMs = 0;
  config.heartbeatIntervalMs = kHeartbeatIntervalMs;
  return config;
}

std::vector<std::string> AnalyticsSettingsProblems(const char* appKey, const char* host, const char* doNotTrack) {
  std::vector<std::string> problems;
  const std::string key = KeyOf(appKey);
  if (DoNotTrackRequested(doNotTrack) || key.empty()) return problems;
  const std::string baseUrl = trimWhitespace(host ? host : "");
  if (IsSelfHostedKey(key)) {
    if (baseUrl.empty()) {
      problems.push_back("QUORVANE_ANALYTICS_APP_KEY=" + key +
                         " is a key for a report service of your own (region SH), and QUORVANE_ANALYTICS_HOST, "
                         "the service's base URL, is not set: usage reports are off");
    } else if (!IsBaseUrl(baseUrl)) {
      problems.push_back("QUORVANE_ANALYTICS_HOST=" + baseUrl + " is not a base URL such as " + kSomeBaseUrl +
                         " (http or https): usage reports are off");
    }
    return problems;
  }
  const std::string endpoint = resolveEndpoint(key, "");
  if (endpoint.empty()) {
    problems.push_back("QUORVANE_ANALYTICS_APP_KEY=" + key +
                       " is not a key of the form A-<region>-<id> (region EU, US, or SH with "
                       "QUORVANE_ANALYTICS_HOST): usage reports are off");
    return problems;
  }
  if (!baseUrl.empty()) {
    problems.push_back(
        "QUORVANE_ANALYTICS_HOST is used only with a key of region SH (QUORVANE_ANALYTICS_APP_KEY="
        "A-SH-<id>) and is ignored: usage reports go to " +
        BaseUrlOf(endpoint));
  }
  return problems;
}

std::string UsageReportsOnText(const AnalyticsConfig& config) {
  return "usage reports are on, sent to " + BaseUrlOf(resolveEndpoint(config.appKey, config.host)) +
         "; DO_NOT_TRACK=1 (or QUORVANE_ANALYTICS_APP_KEY set to nothing) turns them off";
}
