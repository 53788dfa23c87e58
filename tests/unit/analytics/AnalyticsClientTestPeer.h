// Reaches into an AnalyticsClient of its own, with a clock the test sets, so
// that the client's rules can be driven one step at a time.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/AnalyticsClient.h"

// Lets a test run an AnalyticsClient's internal steps one by one on the test's own thread, or
// start the real sender loop with launchSender. Most calls hold the client's mutex for their whole
// length, so they can be mixed with a running sender; flushQueue and senderRunning are called
// without it. Reads of the queue and session return copies.
class AnalyticsClientTestPeer {
 public:
  // A client whose wall clock reads `now`.
  static std::unique_ptr<AnalyticsClient> make(const std::atomic<std::int64_t>& now) {
    // The clock keeps a reference to `now`, not its value: a later store shows at the next
    // reading, and the atomic must outlive the client.
    return std::unique_ptr<AnalyticsClient>(new AnalyticsClient([&now] { return now.load(); }));
  }

  // Everything `start` does except creating the sender thread.
  static bool configure(AnalyticsClient& client, const AnalyticsConfig& config) {
    std::lock_guard<std::mutex> lock(client.mutex);
    // Runs with the mutex already held; std::mutex is not recursive, so the client's configure
    // must not lock it again.
    return client.configure(config);
  }
  static void launchSender(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    // The thread's function refers to the client, which must therefore outlive the loop.
    client.sender.Start([&client] { client.senderLoop(); });
  }
  static bool senderRunning(AnalyticsClient& client) { return client.sender.Started(); }

  static void trackEvent(AnalyticsClient& client, const std::string& name, const std::string& props,
                         std::int64_t time) {
    std::lock_guard<std::mutex> lock(client.mutex);
    client.trackEvent(name, props, time);
  }
  static void checkHeartbeat(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    client.checkHeartbeat();
  }
  static void flushQueue(AnalyticsClient& client) { client.flushQueue(); }

  static std::deque<std::string> queue(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.queue;
  }
  static void clearQueue(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    client.queue.clear();
  }
  static std::string sessionId(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.sessionId;
  }
  static std::string systemPropsJson(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.systemPropsJson;
  }
  static void setSession(AnalyticsClient& client, const std::string& sessionId, std::int64_t lastEventTime,
                         const std::string& systemPropsJson) {
    // One lock covers all three writes, so no other holder of the mutex sees a half-set session.
    std::lock_guard<std::mutex> lock(client.mutex);
    client.sessionId = sessionId;
    client.lastEventTime = lastEventTime;
    client.systemPropsJson = systemPropsJson;
  }
  static bool started(AnalyticsClient& client) {
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.started;
  }
};
