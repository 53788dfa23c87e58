/*
 * Collects usage events as finished JSON texts in a bounded queue and posts them in batches from a
 * worker thread. start() fills the configuration and queues the first event before the worker
 * exists; each pass of the worker then adds a heartbeat if one is due and empties the queue. The
 * worker's mutex guards the queue and the session, but is released during a request so that stop()
 * can get in. stop() marks the worker, cancels the request, joins the thread and only then clears
 * the queue.
 */
#include "analytics/AnalyticsClient.h"

#include <chrono>
#include <utility>
#include <vector>

#include "analytics/AnalyticsLog.h"
#include "analytics/Endpoints.h"
#include "analytics/EventText.h"
#include "analytics/SystemProperties.h"
#include "analytics/TextUtilities.h"
#include "platform/Time.h"

namespace {

constexpr std::int32_t kDefaultFlushIntervalMs = 60'000;
constexpr std::int32_t kDebugFlushIntervalMs = 2'000;
constexpr std::int64_t kSessionGapTicks = 3'600 * kTicksPerSecond;

}  // namespace

AnalyticsClient& AnalyticsClient::instance() {
  static AnalyticsClient client(platform::WallClockTicks);
  return client;
}

AnalyticsClient::AnalyticsClient(WallClock clock) : wallClock(std::move(clock)) {}

AnalyticsClient::~AnalyticsClient() { stop(); }

// Holds the mutex to the end, so senderLoop, which locks it first, cannot read flushNow before
// start() has finished.
bool AnalyticsClient::start(const AnalyticsConfig& config) {
  std::lock_guard<std::mutex> lock(mutex);
  if (started) return true;
  if (!configure(config)) return false;
  if (!sender.Start([this] { senderLoop(); })) {
    // Without a sender nothing would ever leave: stay stopped.
    queue.clear();
    started = false;
    return false;
  }
  analyticsLog("Started, sending to '" + endpointUrl + "'.");
  return true;
}

bool AnalyticsClient::configure(const AnalyticsConfig& config) {
  endpointUrl = resolveEndpoint(config.appKey, config.host);
  if (endpointUrl.empty()) {
    // An empty key is how reports are turned off: nothing to warn about.
    if (!config.appKey.empty()) analyticsLog("Invalid App Key '" + config.appKey + "' or missing host.");
    return false;
  }
  appKey = trimWhitespace(config.appKey);
  isDebug = config.isDebug;
  // A positive setting wins even in debug mode: 5 000 stays 5 000, while 0 becomes 2 000 with
  // isDebug and 60 000 without.
  flushIntervalMs = config.flushIntervalMs > 0 ? config.flushIntervalMs
                    : isDebug                  ? kDebugFlushIntervalMs
                                               : kDefaultFlushIntervalMs;
  heartbeatIntervalMs = config.heartbeatIntervalMs > 0 ? config.heartbeatIntervalMs : 0;

  const SystemProperties properties = collectSystemProperties();
  systemPropsJson = buildSystemPropsJson(properties, isDebug);

  sessionId = newSessionId(wallClock());
  // Must precede trackEvent: measured from an initial 0, the gap would exceed an hour and replace
  // the session identifier just made.
  lastEventTime = wallClock();

  queue.clear();
  started = true;
  // Lifts the cancellation an earlier stop() left behind; without this no request would start
  // after a restart.
  setRequestCancelled(false);

  trackEvent("app_started", "{\"arch\":\"" + escapeJson(normalizeArch(properties.arch)) + "\"}", wallClock());
  flushNow = true;
  return true;
}

void AnalyticsClient::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started || sender.Stopping()) return;
    sender.StopLocked();
    setRequestCancelled(true);
  }
  // Joined without the mutex, because the worker needs it to finish its pass; holding it here
  // would deadlock.
  sender.Join();
  std::lock_guard<std::mutex> lock(mutex);
  queue.clear();
  started = false;
}

void AnalyticsClient::checkHeartbeat() {
  if (heartbeatIntervalMs == 0) return;
  const std::int64_t now = wallClock();
  // Idle time counts from the last event, heartbeats included, and is looked at once per pass.
  // With a 90 s heartbeat and a 60 s flush interval, the pass at 60 s adds nothing and the one at
  // 120 s does.
  if (now - lastEventTime >= std::int64_t{heartbeatIntervalMs} * kTicksPerMillisecond) {
    trackEvent("app_heartbeat", "{}", now);
  }
}

void AnalyticsClient::trackEvent(const std::string& eventName, const std::string& propsJson, std::int64_t eventTime) {
  // Renewed before the event is built, so the first event after a gap of more than an hour already
  // carries the new identifier.
  if (eventTime - lastEventTime > kSessionGapTicks) sessionId = newSessionId(wallClock());
  lastEventTime = eventTime;
  queue.push_back(buildEventJson(formatTimestamp(eventTime), sessionId, eventName, systemPropsJson, propsJson));
  if (queue.size() > kMaxQueuedEvents) {
    queue.pop_front();
    analyticsLog("Queue full, dropped oldest event.");
  }
}

// The start event leaves at once, then a pass follows every flush interval.
void AnalyticsClient::senderLoop() {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = flushNow;
    flushNow = false;
  }
  sender.Every(
      std::chrono::milliseconds(flushIntervalMs), [this] { senderPass(); },
      first ? platform::Worker::FirstRun::AtOnce : platform::Worker::FirstRun::AfterInterval);
}

void AnalyticsClient::senderPass() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    checkHeartbeat();
  }
  // flushQueue locks the mutex itself, and std::mutex is not recursive, so the block above has to
  // release it first.
  flushQueue();
}

// Sends until the queue is empty, a stop is marked or a batch has to be retried: 60 events go out
// as 25, 25 and 10. A dropped batch does not end the loop.
void AnalyticsClient::flushQueue() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (queue.empty() || sender.Stopping()) return;
    std::vector<std::string> batch;
    while (batch.size() < kMaxEventsPerRequest && !queue.empty()) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    lock.unlock();
    const SendResult result = sendBatch(buildRequestBody(batch));
    lock.lock();
    if (result == SendResult::Retry) {
      // Back at the front in the old order, so the oldest events still leave first.
      // buildRequestBody only reads the batch, which is therefore intact here. Returning leaves
      // the next attempt to the next pass.
      queue.insert(queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      while (queue.size() > kMaxQueuedEvents) queue.pop_front();
      return;
    }
  }
}

SendResult AnalyticsClient::sendBatch(const std::string& body) {
  std::string response;
  const std::uint32_t status = httpPostJson(endpointUrl, appKey, body, response);
  if (status >= 200 && status <= 299) {
    if (isDebug) analyticsLog("Sent " + std::to_string(body.size()) + " bytes.");
    return SendResult::Sent;
  }
  // A 302 or 404 discards the batch; 0 and 503 fall through to Retry.
  if (status >= 1 && status <= 499) {
    analyticsLog("Sending failed (status " + std::to_string(status) + "), dropping events: " + response);
    return SendResult::Drop;
  }
  // A stop marks the sender as stopping before it cancels the request, so a
  // request that a stop cancelled always finds the mark.
  if (sender.Stopping()) {
    analyticsLog("Sending cancelled: the bridge is ending; undelivered events are dropped.");
  } else if (status != 0) {
    analyticsLog("Sending failed (status " + std::to_string(status) + "), will retry.");
  } else {
    // No HTTP answer at all: say where to and why, or nothing tells a wrong
    // host from a network that is down.
    analyticsLog("Sending failed (status 0: no answer from '" + endpointUrl + "'" +
                 (response.empty() ? std::string() : ": " + response) + "), will retry.");
  }
  // Also the result after a cancelled request: the batch returns to the queue, which stop() clears
  // after the join.
  return SendResult::Retry;
}
