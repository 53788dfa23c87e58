/*
 * Collects what the platform layer tells about the machine and the executable, then renders it as
 * the JSON object sent with events. The two steps meet only in the SystemProperties struct, so the
 * rendering trims, shortens and escapes the fields itself instead of relying on how they were
 * filled.
 */
#include "analytics/SystemProperties.h"

#include "analytics/TextUtilities.h"
#include "platform/SystemInfo.h"

namespace {

constexpr char kSdkVersion[] = "v-analytics@1.0.0";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

SystemProperties collectSystemProperties() {
  SystemProperties properties;
  // A POSIX name such as de_DE.UTF-8 (or C, POSIX) is brought to the form
  // de-DE (or nothing) before the language is cut from it; names in that
  // form already pass unchanged.
  properties.locale = normalizeLocale(platform::UserLocaleName());
  properties.osName = platform::OsName();
  properties.osVersion = platform::OsVersion();
  properties.arch = platform::ProcessorArchitecture();
  readAppVersion(properties.appVersion, properties.appBuildNumber);
  return properties;
}

void readAppVersion(std::string& appVersion, std::string& appBuildNumber) {
  // Clearing first means a failed read leaves both texts empty, not holding the caller's earlier
  // values.
  appVersion.clear();
  appBuildNumber.clear();
  platform::FileVersion version;
  if (!platform::ReadExecutableVersion(version)) return;
  appVersion =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  appBuildNumber = std::to_string(version.build);
}

std::string buildSystemPropsJson(const SystemProperties& properties, bool isDebug) {
  // Only the language is reported: "de-DE" becomes "de", and an empty locale stays empty.
  std::string language = trimWhitespace(properties.locale).substr(0, 2);
  for (char& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  language = escapeJson(normalizeLocale(language));

  std::string version = trimWhitespace(properties.appVersion);
  const std::string build = trimWhitespace(properties.appBuildNumber);
  if (!version.empty() && !build.empty()) version += "." + build;

  std::string json = "{";
  json += "\"isDebug\":" + std::string(isDebug ? "true" : "false");
  json += ",\"locale\":" + quoted(language);
  json += ",\"osName\":" + quoted(escapeJson(properties.osName));
  json += ",\"osVersion\":" + quoted(escapeJson(trimWhitespace(properties.osVersion)));
  json += ",\"appVersion\":" + quoted(escapeJson(version));
  json += ",\"appBuildNumber\":" + quoted(escapeJson(build));
  json += ",\"sdkVersion\":" + quoted(kSdkVersion);
  json += "}";
  return json;
}
