/*
 * Turns an App Key into the URL that events are posted to. The key is trimmed and cut at its
 * dashes, its middle part picks a base URL, and the fixed path is appended. Failure at each step
 * ends in an empty text.
 */
#include "analytics/Endpoints.h"

#include <vector>

#include "analytics/TextUtilities.h"

namespace {

// Empty pieces are kept: "A--x" gives three parts, "A-EU-1-2" four, which resolveEndpoint refuses.
std::vector<std::string> splitAtDashes(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto dash = text.find('-', begin);
    parts.push_back(trimWhitespace(text.substr(begin, dash == std::string::npos ? std::string::npos : dash - begin)));
    if (dash == std::string::npos) return parts;
    begin = dash + 1;
  }
}

std::string baseUrlForRegion(const std::string& region, const std::string& host) {
  if (region == "EU") return kEuEndpointBaseUrl;
  if (region == "US") return kUsEndpointBaseUrl;
  if (region == "DEV") return kDevEndpointBaseUrl;
  if (region == "SH") {
    // kEventsPath begins with a slash, so trailing ones are dropped here.
    std::string base = trimWhitespace(host);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return {};
}

}  // namespace

std::string resolveEndpoint(const std::string& appKey, const std::string& host) {
  const std::vector<std::string> parts = splitAtDashes(trimWhitespace(appKey));
  if (parts.size() != 3 || parts[0] != "A" || parts[2].empty()) return {};
  const std::string base = baseUrlForRegion(parts[1], host);
  if (base.empty()) return {};
  return base + kEventsPath;
}
