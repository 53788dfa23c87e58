// Placeholder until usage analytics land: the entry points the start-up
// sequence uses.
#pragma once

#include <cstdint>
#include <string>

struct AnalyticsConfig {
  std::string appKey;
  std::string host;
  bool isDebug = false;
  std::int32_t flushIntervalMs = 0;
  std::int32_t heartbeatIntervalMs = 0;
};

class AnalyticsClient {
 public:
  static AnalyticsClient& instance();
  bool start(const AnalyticsConfig& config);
  void stop();
};
