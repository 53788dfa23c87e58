// The queue, the sender and the HTTP transport against a real HTTP server
// on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "AnalyticsClientTestPeer.h"
#include "analytics/AnalyticsClient.h"
#include "analytics/EventText.h"
#include "analytics/HttpSender.h"
#include "support/HttpCaptureServer.h"

namespace {

using Peer = AnalyticsClientTestPeer;

constexpr std::int64_t kStart = 1709647629LL * kTicksPerSecond;

// The key's region is SH, the one that takes its service's address from `host`, so requests go to
// the test's own server.
AnalyticsConfig ConfigFor(const std::string& baseUrl, bool isDebug = false) {
  AnalyticsConfig config;
  config.appKey = "A-SH-key";
  config.host = baseUrl;
  config.isDebug = isDebug;
  config.flushIntervalMs = INT_MAX;  // no second pass within a test
  return config;
}

// Replaces the queue with `count` events named e0, e1, ... and returns their texts.
std::vector<std::string> QueueEvents(AnalyticsClient& client, int count) {
  // Configuring has already queued a start event; clearing it makes e0 the front, so batches can
  // be counted from there. The texts are read back from the queue because they hold a session id
  // made at run time.
  Peer::clearQueue(client);
  for (int i = 0; i < count; ++i) Peer::trackEvent(client, "e" + std::to_string(i), "{}", kStart);
  const auto queue = Peer::queue(client);
  return {queue.begin(), queue.end()};
}

// Half-open range: `to` is one past the last event and must not exceed the size. Slice(events, 25,
// 30) gives e25 to e29.
std::vector<std::string> Slice(const std::vector<std::string>& events, std::size_t from, std::size_t to) {
  return {events.begin() + static_cast<std::ptrdiff_t>(from), events.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Collects the header lines without the request line. A set makes the comparison independent of
// header order, which differs between HTTP libraries; a repeated identical line would collapse
// into one.
std::set<std::string> HeaderLines(const std::string& head) {
  std::set<std::string> lines;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line)) {
    // getline splits at \n alone, so the \r of the CRLF is still there. The blank line that ends
    // the head becomes empty here and is skipped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

class SenderTest : public testing::Test {
 protected:
  // Must stay declared above the client, which reads this clock while it runs: members are built
  // in this order and destroyed in reverse, so the clock outlives the client.
  std::atomic<std::int64_t> now{kStart};
  std::unique_ptr<AnalyticsClient> client = Peer::make(now);
};

// A pass goes on until the queue is empty, in batches of at most 25. With no second pass inside
// the test, the five left over can only have come from the same one.
TEST_F(SenderTest, ThirtyEventsLeaveAsTwentyFiveThenFiveInOnePass) {
  HttpCaptureServer server({});
  ASSERT_TRUE(Peer::configure(*client, ConfigFor(server.baseUrl())));
  const auto events = QueueEvents(*client, 30);
  // The thread starts after all 30 are queued; started earlier, it could take a first batch of
  // fewer than 25.
  Peer::launchSender(*client);

  ASSERT_TRUE(WaitUntil([&] { return server.requestCount() == 2; }));
  EXPECT_EQ(server.body(1), buildRequestBody(Slice(events, 0, 25)));
  EXPECT_EQ(server.body(2), buildRequestBody(Slice(events, 25, 30)));
  EXPECT_TRUE(WaitUntil([&] { return Peer::queue(*client).empty(); }));
  client->stop();
  EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(SenderTest, StartPostsTheStartEventWithExactlyTheseHeaders) {
  HttpCaptureServer server({});
  AnalyticsConfig config = ConfigFor(server.baseUrl());
  // Blanks at both ends are trimmed before the key is sent, while those inside stay: the header
  // expected below is `App-Key: A - SH - key`.
  config.appKey = " \tA - SH - key \n";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client->start(config));
  EXPECT_TRUE(client->start(config));  // already running: no second start event
  ASSERT_TRUE(WaitUntil([&] { return server.requestCount() == 1; }));
  client->stop();
  // The stop may still catch the answer in flight, so only the first line is certain.
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string started = "Analytics: Started, sending to '" + server.baseUrl() + "/api/v0/events'.\n";
  EXPECT_EQ(log.substr(0, started.size()), started);
  EXPECT_EQ(log.find("Started", started.size()), std::string::npos);

  const std::string head = server.head(1);
  const std::string body = server.body(1);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /api/v0/events HTTP/1.1");
  // Compared as a whole set below, so a header that the HTTP library adds on its own fails the
  // test just as a missing one does.
  std::set<std::string> expected{"Host: 127.0.0.1:" + std::to_string(server.port()), "User-Agent: Quorvane Bridge",
                                 "Content-Type: application/json", "App-Key: A - SH - key",
                                 "Content-Length: " + std::to_string(body.size())};
#ifdef _WIN32
  expected.insert("Connection: Keep-Alive");  // WinHTTP's own, on every request
#endif
  EXPECT_EQ(HeaderLines(head), expected);
  EXPECT_EQ(body.front(), '[');
  EXPECT_EQ(body.find("},{"), std::string::npos);  // a single event
  EXPECT_NE(body.find(R"("eventName":"app_started")"), std::string::npos);
  // The three closers are those of props, of the event and of the array.
  EXPECT_EQ(body.substr(body.size() - 3), "}}]");
  EXPECT_EQ(server.requestCount(), 1);
}

// `retry` tells whether the batch goes back to the queue or is finished with, be it delivered or
// dropped.
struct StatusRow {
  std::string status;
  bool isDebug;
  bool retry;
  std::string logLine;  // one per request, "" for none
};

void PrintTo(const StatusRow& row, std::ostream* os) {
  *os << "status " << row.status << (row.isDebug ? " debug" : "");
}

class StatusTest : public SenderTest, public testing::WithParamInterface<StatusRow> {};

// flushQueue runs on the test's own thread with no sender started, so the requests, the queue and
// the log are final when it returns.
TEST_P(StatusTest, DecidesTheBatch) {
  const StatusRow& row = GetParam();
  HttpCaptureServer server(HttpCaptureServer::Options{row.status, false, ""});
  ASSERT_TRUE(Peer::configure(*client, ConfigFor(server.baseUrl(), row.isDebug)));
  const auto events = QueueEvents(*client, 30);

  testing::internal::CaptureStderr();
  Peer::flushQueue(*client);
  const std::string log = testing::internal::GetCapturedStderr();

  // A failure worth retrying ends the pass at once: 25 events go out and come back, the other 5
  // are never tried, and all 30 are queued as before.
  if (row.retry) {
    // The pass ends with the batch back in front, in order.
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_THAT(Peer::queue(*client), testing::ElementsAreArray(events));
    EXPECT_EQ(log, row.logLine);
  } else {
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(Peer::queue(*client).empty());
    // Delivered or dropped, the batch is gone and the pass moves on, so 30 events make two
    // requests (25 and 5) and the row's line appears twice.
    std::string expected = row.logLine + row.logLine;
    // Success is silent except in debug mode, where the size of each body is logged. The sizes
    // come from what the server received, since the bodies contain the run's session id.
    if (row.isDebug) {
      expected = "Analytics: Sent " + std::to_string(server.body(1).size()) + " bytes.\n" + "Analytics: Sent " +
                 std::to_string(server.body(2).size()) + " bytes.\n";
    }
    EXPECT_EQ(log, expected);
  }
  for (int i = 1; i <= server.requestCount(); ++i) {
    // The 29 characters are the 28 of the request line and its \r, which proves that nothing
    // follows the version.
    EXPECT_EQ(server.head(i).substr(0, 29), "POST /api/v0/events HTTP/1.1\r");  // no redirect followed
  }
}

// The 5xx rows are kept for a retry; the 3xx and 4xx rows, 429 included, are dropped with the
// server's answer in the log; the 2xx rows count as delivered.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusTest,
    testing::Values(
        StatusRow{"503", false, true, "Analytics: Sending failed (status 503), will retry.\n"},
        StatusRow{"500", false, true, "Analytics: Sending failed (status 500), will retry.\n"},
        StatusRow{"400", false, false,
                  "Analytics: Sending failed (status 400), dropping events: status 400 from the capture server\n"},
        StatusRow{"404", false, false,
                  "Analytics: Sending failed (status 404), dropping events: status 404 from the capture server\n"},
        StatusRow{"429", false, false,
                  "Analytics: Sending failed (status 429), dropping events: status 429 from the capture server\n"},
        StatusRow{"302", false, false,
                  "Analytics: Sending failed (status 302), dropping events: status 302 from the capture server\n"},
        StatusRow{"200", false, false, ""}, StatusRow{"204", true, false, ""}));

// 1000 queued; 25 leave; 20 are tracked while the request is out; the retry
// brings the queue to 1020, and the 20 oldest, the front of the batch put
// back, go without a log line.
TEST_F(SenderTest, PuttingBackAFailedBatchTrimsTheQueueFromTheFront) {
  // `true` makes the server hold its answer until release(), which keeps the request out while the
  // test adds events.
  HttpCaptureServer server(HttpCaptureServer::Options{"503", true, ""});
  ASSERT_TRUE(Peer::configure(*client, ConfigFor(server.baseUrl())));
  auto events = QueueEvents(*client, 1000);

  testing::internal::CaptureStderr();
  // The flush blocks until the held answer arrives, so it needs a thread of its own.
  std::thread sender([&] { Peer::flushQueue(*client); });
  EXPECT_TRUE(WaitUntil([&] { return server.requestCount() == 1; }));  // no ASSERT: the thread must be joined
  // A batch leaves the queue before its request is answered: 1000 - 25 = 975. The 20 tracked next
  // make 995, still below the limit of 1000, so no "Queue full" line is due.
  EXPECT_EQ(Peer::queue(*client).size(), 975u);
  for (int i = 1000; i < 1020; ++i) Peer::trackEvent(*client, "e" + std::to_string(i), "{}", kStart);
  const auto queue = Peer::queue(*client);
  // `events` now lists all 1020 in order, e0 to e1019, with the new texts copied from the queue.
  events.insert(events.end(), queue.end() - 20, queue.end());
  // Has to come before the join, which would otherwise wait for an answer that is still being
  // held.
  server.release();
  sender.join();

  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Analytics: Sending failed (status 503), will retry.\n");
  // 995 + 25 put back = 1020, cut to 1000 from the front: e0 to e19 are lost, e20 to e1019 remain.
  EXPECT_THAT(Peer::queue(*client), testing::ElementsAreArray(Slice(events, 20, 1020)));
}

// Status 0 stands for no HTTP answer at all, and is treated like a 5xx: the pass stops and the
// events stay.
TEST_F(SenderTest, NoServerGivesStatusZeroAndKeepsTheEvents) {
  RefusingPort refusing;
  ASSERT_TRUE(Peer::configure(*client, ConfigFor(refusing.baseUrl())));
  const auto events = QueueEvents(*client, 30);
  testing::internal::CaptureStderr();
  Peer::flushQueue(*client);
  // Where it was sent, and what the system said of the failure.
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string start =
      "Analytics: Sending failed (status 0: no answer from '" + refusing.baseUrl() + "/api/v0/events': ";
  EXPECT_THAT(said, testing::StartsWith(start));
  EXPECT_THAT(said, testing::EndsWith("), will retry.\n"));
  // The system's wording varies, so it is enough that some text stands between the fixed start and
  // end.
  EXPECT_GT(said.size(), start.size() + std::string("), will retry.\n").size());
  EXPECT_THAT(Peer::queue(*client), testing::ElementsAreArray(events));
}

TEST_F(SenderTest, ResponseTextIsCutAtFourKilobytes) {
  HttpCaptureServer server(HttpCaptureServer::Options{"400", false, std::string(10000, 'x')});
  std::string response;
  setRequestCancelled(false);  // a client stopped by an earlier test leaves requests cancelled
  // Called without a client, as the cut is made by the transport: of 10000 bytes the first 4096
  // are kept, and the status is still reported.
  EXPECT_EQ(httpPostJson(server.baseUrl() + "/api/v0/events", "A-SH-key", "[]", response), 400u);
  EXPECT_EQ(response, std::string(4096, 'x'));
}

TEST_F(SenderTest, StopAbortsTheRequestInFlight) {
  HttpCaptureServer server(HttpCaptureServer::Options{"200", true, ""});
  ASSERT_TRUE(client->start(ConfigFor(server.baseUrl())));
  // The request has to be out before the stop, or there would be nothing to abort. The server
  // never releases its answer, so a quick return can only come from the abort.
  ASSERT_TRUE(WaitUntil([&] { return server.requestCount() == 1; }));

  testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  client->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  const std::string log = testing::internal::GetCapturedStderr();

  // Far below the 10 s network time-out that an unaborted request would wait.
  EXPECT_LT(took, std::chrono::seconds(2));
  // Nothing is retried once the client is ending.
  EXPECT_EQ(log, "Analytics: Sending cancelled: the bridge is ending; undelivered events are dropped.\n");
  EXPECT_FALSE(Peer::senderRunning(*client));
  EXPECT_FALSE(Peer::started(*client));
  EXPECT_TRUE(Peer::queue(*client).empty());
  // The server sees the connection close too, so the abort reaches the socket and does not merely
  // stop the waiting.
  EXPECT_TRUE(WaitUntil([&] { return server.closedByClient(1); }));
}

// The first start event cannot be delivered, whether or not the sender got to try it before the
// stop. The same client then starts again, and its first request must hold the new start event
// alone.
TEST_F(SenderTest, EventsLeftAtStopAreNeverSent) {
  RefusingPort refusing;
  ASSERT_TRUE(client->start(ConfigFor(refusing.baseUrl())));
  client->stop();

  HttpCaptureServer server({});
  ASSERT_TRUE(client->start(ConfigFor(server.baseUrl())));
  ASSERT_TRUE(WaitUntil([&] { return server.requestCount() == 1; }));
  client->stop();
  const std::string body = server.body(1);
  EXPECT_EQ(body.find("},{"), std::string::npos);
  EXPECT_NE(body.find(R"("eventName":"app_started")"), std::string::npos);
}

// Each row has one reason for refusal: the cancel flag, a URL without its scheme, or a key whose
// line break would end the App-Key header and begin another.
struct NeverSentRow {
  std::string name;
  bool cancelled;
  bool withScheme;
  std::string appKey;
};

void PrintTo(const NeverSentRow& row, std::ostream* os) { *os << row.name; }

class NeverSentTest : public testing::TestWithParam<NeverSentRow> {};

// Each refused request is followed by one that goes through; the server
// accepts connections in order, so a refused request that had connected
// would show as an extra connection.
TEST_P(NeverSentTest, OpensNoConnection) {
  const NeverSentRow& row = GetParam();
  HttpCaptureServer server({});
  const std::string url = server.baseUrl() + "/api/v0/events";
  std::string response;
  setRequestCancelled(row.cancelled);
  EXPECT_EQ(httpPostJson(row.withScheme ? url : url.substr(7), row.appKey, "[]", response), 0u);
  // The flag is shared by all requests in the process, so it must be cleared for the second one to
  // go through.
  setRequestCancelled(false);
  EXPECT_EQ(httpPostJson(url, "A-SH-key", "[]", response), 200u);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(server.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, NeverSentTest,
                         testing::Values(NeverSentRow{"AfterCancel", true, true, "A-SH-key"},
                                         NeverSentRow{"WithoutScheme", false, false, "A-SH-key"},
                                         NeverSentRow{"KeyWithLineBreak", false, true, "A-SH-key\r\nX-Evil: 1"}),
                         [](const testing::TestParamInfo<NeverSentRow>& info) { return info.param.name; });

}  // namespace
