#include "analytics/AnalyticsClient.h"

AnalyticsClient& AnalyticsClient::instance() {
  static AnalyticsClient client;
  return client;
}

bool AnalyticsClient::start(const AnalyticsConfig&) { return false; }
void AnalyticsClient::stop() {}
