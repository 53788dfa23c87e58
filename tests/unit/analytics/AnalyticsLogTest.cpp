// The client's lines are the user's log's debug level: the suites here read
// them at that level, and this one checks that a normal start stays quiet.
#include <gtest/gtest.h>

#include "analytics/AnalyticsLog.h"
#include "hub/Log.h"
#include "platform/DebugLog.h"

namespace {

class DebugLevel : public testing::Environment {
 public:
  void SetUp() override { ResetLogForTesting(LogLevel::Debug); }
};

[[maybe_unused]] testing::Environment* const kDebugLevel = testing::AddGlobalTestEnvironment(new DebugLevel);

TEST(AnalyticsLog, OnlyTheDebugLevelShowsTheClientsLinesToTheUser) {
  for (const LogLevel level : {LogLevel::Degraded, LogLevel::Info, LogLevel::Debug}) {
    ResetLogForTesting(level);
    testing::internal::CaptureStderr();
    analyticsLog("Started, sending to 'https://example.invalid/api/v0/events'.");
    const bool shown = level == LogLevel::Debug || platform::DebugLogReachesOnlyADebugger();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              shown ? "Analytics: Started, sending to 'https://example.invalid/api/v0/events'.\n" : "")
        << "level " << static_cast<int>(level);
  }
  ResetLogForTesting(LogLevel::Debug);
}

}  // namespace
