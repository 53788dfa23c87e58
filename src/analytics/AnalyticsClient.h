// The process's usage-analytics client: an "app_started" event at start, an
// "app_heartbeat" after every idle interval, sent in batches by a thread of
// its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "analytics/HttpSender.h"
#include "platform/Worker.h"

struct AnalyticsConfig {
  std::string appKey;
  std::string host;  // base URL for region SH only
  bool isDebug = false;
  std::int32_t flushIntervalMs = 0;      // 0 or less: 2 000 in debug mode, else 60 000
  std::int32_t heartbeatIntervalMs = 0;  // 0 or less: no heartbeats
};

inline constexpr std::size_t kMaxQueuedEvents = 1000;
inline constexpr std::size_t kMaxEventsPerRequest = 25;

class AnalyticsClient {
 public:
  // 100-ns ticks since 1970-01-01 UTC.
  using WallClock = std::function<std::int64_t()>;

  static AnalyticsClient& instance();
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // True when running afterwards (also when it was already); false when the
  // App Key yields no endpoint.
  bool start(const AnalyticsConfig& config);
  // Aborts the request in flight and discards what was not delivered.
  void stop();

 private:
  friend class AnalyticsClientTestPeer;

  explicit AnalyticsClient(WallClock wallClock);

  // Start without the sender thread; mutex held. False for an invalid key.
  bool configure(const AnalyticsConfig& config);
  // The callers of these three hold `mutex`.
  void checkHeartbeat();
  void trackEvent(const std::string& eventName, const std::string& propsJson, std::int64_t eventTime);
  void senderLoop();
  void senderPass();
  void flushQueue();
  SendResult sendBatch(const std::string& body);

  platform::Worker sender;
  // The sender's lock guards the client's state.
  std::mutex& mutex = sender.Mutex();
  bool started = false;
  bool flushNow = false;
  // Written before the sender thread exists and read by it without `mutex`.
  std::string endpointUrl;
  std::string appKey;
  std::string systemPropsJson;
  bool isDebug = false;
  std::int32_t flushIntervalMs = 0;
  std::int32_t heartbeatIntervalMs = 0;
  std::string sessionId;
  std::int64_t lastEventTime = 0;
  std::deque<std::string> queue;

  const WallClock wallClock;
};
