#include "analytics/AnalyticsClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <atomic>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AnalyticsClientTestPeer.h"
#include "analytics/EventText.h"
#include "analytics/SystemProperties.h"
#include "analytics/TextUtilities.h"
#include "platform/SystemInfo.h"
#include "support/HttpCaptureServer.h"

namespace {

using Peer = AnalyticsClientTestPeer;

// Sets the locale variables the system properties read, for one test.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* value) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("LC_ALL", value, 1);
  }
  ~ScopedLocale() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

constexpr std::int64_t kStart = 1709647629LL * kTicksPerSecond;  // 2024-03-05T14:07:09Z
constexpr std::int64_t kHour = 3600LL * kTicksPerSecond;

// A client configured as by start, minus the sender thread; its endpoint
// refuses connections, so nothing here reaches a network.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override { client = Peer::make(now); }

  void Configure(AnalyticsConfig config = {}) {
    config.appKey = "A-SH-test";
    config.host = refusing.baseUrl();
    ASSERT_TRUE(Peer::configure(*client, config));
  }

  std::atomic<std::int64_t> now{kStart};
  RefusingPort refusing;
  std::unique_ptr<AnalyticsClient> client;
};

#ifdef _WIN32
// The start event as the service receives it, written out. Only the OS
// version comes from the system; the locale is the one the test run gives
// the program (LC_ALL=fr_FR.UTF-8, which Wine makes the user's default
// locale), the version comes from the test program's version resource.
TEST_F(ClientTest, StartQueuesTheStartEvent) {
  const std::string arch = "x86_64";  // the Windows build is for x86_64 and runs there
  Configure();
  const std::string systemProps =
      std::string(R"({"isDebug":false,"locale":"fr","osName":"Windows","osVersion":")") + platform::OsVersion() +
      R"(","appVersion":")" QUORVANE_TEST_VERSION "." QUORVANE_TEST_BUILD R"(","appBuildNumber":")" QUORVANE_TEST_BUILD
      R"(","sdkVersion":"v-analytics@1.0.0"})";
#else
// The start event as the service receives it, written out. Only the kernel
// release comes from the machine; the locale is set for the test.
TEST_F(ClientTest, StartQueuesTheStartEvent) {
  utsname info{};
  ASSERT_EQ(uname(&info), 0);
  const std::string machine = info.machine;
  if (machine != "x86_64" && machine != "aarch64") GTEST_SKIP() << "expected texts written for x86_64 and aarch64";
  const std::string arch = machine == "x86_64" ? "x86_64" : "arm64";

  ScopedLocale locale("fr_CA.UTF-8");
  Configure();
  const std::string systemProps =
      std::string(R"({"isDebug":false,"locale":"fr","osName":"Linux","osVersion":")") + info.release +
      R"(","appVersion":")" QUORVANE_TEST_VERSION "." QUORVANE_TEST_BUILD R"(","appBuildNumber":")" QUORVANE_TEST_BUILD
      R"(","sdkVersion":"v-analytics@1.0.0"})";
#endif
  EXPECT_EQ(Peer::systemPropsJson(*client), systemProps);
  const std::string sessionId = Peer::sessionId(*client);
  EXPECT_EQ(sessionId.substr(0, 10), "1709647629");
  EXPECT_THAT(Peer::queue(*client), testing::ElementsAre(R"({"timestamp":"2024-03-05T14:07:09Z","sessionId":")" +
                                                         sessionId + R"(","eventName":"app_started","systemProps":)" +
                                                         systemProps + R"(,"props":{"arch":")" + arch + R"("}})"));
}

TEST_F(ClientTest, EventTextHasFiveMembersInOrder) {
  Configure();
  Peer::clearQueue(*client);
  Peer::setSession(*client, "1234", kStart, R"({"isDebug":false})");
  Peer::trackEvent(*client, "say \"hi\"\n", R"({"k":[1, 2]})", kStart + 5 * kTicksPerSecond);
  Peer::trackEvent(*client, "app_heartbeat", "{}", kStart + 6 * kTicksPerSecond);
  EXPECT_THAT(
      Peer::queue(*client),
      testing::ElementsAre(R"({"timestamp":"2024-03-05T14:07:14Z","sessionId":"1234",)"
                           R"("eventName":"say \"hi\"\n","systemProps":{"isDebug":false},"props":{"k":[1, 2]}})",
                           R"({"timestamp":"2024-03-05T14:07:15Z","sessionId":"1234",)"
                           R"("eventName":"app_heartbeat","systemProps":{"isDebug":false},"props":{}})"));
}

struct SessionRow {
  std::int64_t gap;
  bool sameSession;
};

void PrintTo(const SessionRow& row, std::ostream* os) { *os << "gap of " << row.gap << " ticks"; }

class SessionBoundaryTest : public ClientTest, public testing::WithParamInterface<SessionRow> {};

TEST_P(SessionBoundaryTest, RenewsAfterMoreThanOneHour) {
  Configure();
  Peer::setSession(*client, "1234", kStart, "{}");
  Peer::trackEvent(*client, "e", "{}", kStart + GetParam().gap);
  const std::string id = Peer::sessionId(*client);
  if (GetParam().sameSession) {
    EXPECT_EQ(id, "1234");
  } else {
    EXPECT_NE(id, "1234");
    EXPECT_EQ(id.size(), 18u);
    EXPECT_NE(Peer::queue(*client).back().find("\"sessionId\":\"" + id + "\""), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionBoundaryTest,
                         testing::Values(SessionRow{kHour, true}, SessionRow{kHour + 1, false},
                                         SessionRow{kHour - 1, true}));

TEST_F(ClientTest, FullQueueDropsTheOldestWithALogLine) {
  Configure();
  Peer::clearQueue(*client);
  for (int i = 0; i < 1000; ++i) Peer::trackEvent(*client, "e" + std::to_string(i), "{}", kStart);
  testing::internal::CaptureStderr();
  Peer::trackEvent(*client, "e1000", "{}", kStart);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Analytics: Queue full, dropped oldest event.\n");
  const auto queue = Peer::queue(*client);
  ASSERT_EQ(queue.size(), 1000u);
  EXPECT_NE(queue.front().find("\"eventName\":\"e1\""), std::string::npos);
  EXPECT_NE(queue.back().find("\"eventName\":\"e1000\""), std::string::npos);
}

struct HeartbeatRow {
  std::int32_t intervalMs;
  std::int64_t idleTicks;
  bool heartbeat;
};

void PrintTo(const HeartbeatRow& row, std::ostream* os) {
  *os << "interval " << row.intervalMs << " ms, idle " << row.idleTicks << " ticks";
}

class HeartbeatTest : public ClientTest, public testing::WithParamInterface<HeartbeatRow> {};

TEST_P(HeartbeatTest, TrackedOnceTheIntervalHasPassed) {
  AnalyticsConfig config;
  config.heartbeatIntervalMs = GetParam().intervalMs;
  Configure(config);
  Peer::clearQueue(*client);
  now = kStart + GetParam().idleTicks;
  Peer::checkHeartbeat(*client);
  const auto queue = Peer::queue(*client);
  if (!GetParam().heartbeat) {
    EXPECT_TRUE(queue.empty());
    return;
  }
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_NE(queue[0].find(R"("eventName":"app_heartbeat")"), std::string::npos);
  EXPECT_NE(queue[0].find(R"(,"props":{}})"), std::string::npos);
  // The heartbeat counts as the last event: the next one is due an interval later.
  Peer::checkHeartbeat(*client);
  EXPECT_EQ(Peer::queue(*client).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeartbeatTest,
                         testing::Values(HeartbeatRow{1'800'000, 1'800'000LL * kTicksPerMillisecond, true},
                                         HeartbeatRow{1'800'000, 1'800'000LL * kTicksPerMillisecond - 1, false},
                                         HeartbeatRow{1, kTicksPerMillisecond, true},
                                         HeartbeatRow{0, 100 * kHour, false}, HeartbeatRow{-5, 100 * kHour, false}));

TEST_F(ClientTest, InvalidKeyLogsAndStaysStopped) {
  AnalyticsConfig config;
  config.appKey = " A-eu-1 ";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client->start(config));
  config.appKey = "";
  EXPECT_FALSE(client->start(config));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Analytics: Invalid App Key ' A-eu-1 ' or missing host.\n");  // empty: turned off, quietly
  EXPECT_FALSE(Peer::started(*client));
  EXPECT_FALSE(Peer::senderRunning(*client));
  EXPECT_TRUE(Peer::queue(*client).empty());
}

TEST_F(ClientTest, StopWithoutStartOrTwiceDoesNothing) {
  testing::internal::CaptureStderr();
  client->stop();
  client->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(Peer::started(*client));
}

}  // namespace
