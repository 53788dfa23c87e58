/*
 * Forwards analytics posts and the cancel switch unchanged to the platform's HTTP layer, holding
 * no state itself.
 */
#include "analytics/HttpSender.h"

#include "platform/Http.h"

std::uint32_t httpPostJson(const std::string& url, const std::string& appKey, const std::string& body,
                           std::string& responseBody) {
  return platform::HttpPostJson(url, appKey, body, responseBody);
}

void setRequestCancelled(bool cancelled) { platform::SetHttpRequestsCancelled(cancelled); }
