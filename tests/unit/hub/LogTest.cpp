#include "hub/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DebugLog.h"

namespace {

TEST(Log, DegradedConditionsAreLoggedOnceAndInfoOnlyWhenAskedFor) {
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  LogDegraded("udp", "port 12101 is taken");
  LogDegraded("udp", "port 12101 is taken");
  LogInfo("peer 127.0.0.1 registered");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane Bridge: port 12101 is taken\n");

  ResetLogForTesting(true);
  testing::internal::CaptureStderr();
  LogInfo("peer 127.0.0.1 registered");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane Bridge: peer 127.0.0.1 registered\n");
  ResetLogForTesting(false);
}

// An outage and its end are logged once each, every time: the key is logged
// again once the condition it names has ended; an end without an outage
// logged is not.
TEST(Log, EachOutageAndEachReturnAreLoggedOnce) {
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  LogRecovered("server", "back");
  for (int outage = 0; outage < 2; ++outage) {
    LogDegraded("server", "gone");
    LogDegraded("server", "gone");
    LogRecovered("server", "back");
    LogRecovered("server", "back");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane Bridge: gone\nQuorvane Bridge: back\nQuorvane Bridge: gone\nQuorvane Bridge: back\n");
}

struct LevelRow {
  const char* name;
  const char* setting;  // QUORVANE_LOG; null: unset
  bool info;
  bool debug;
};

void PrintTo(const LevelRow& row, std::ostream* os) { *os << row.name; }

class LogLevelTest : public testing::TestWithParam<LevelRow> {
 protected:
  void TearDown() override { ResetLogForTesting(false); }
};

// What each value of the setting lets through. Where the platform's lines
// reach only a debugger, the developer's lines are always there.
TEST_P(LogLevelTest, LetsThroughWhatItsLevelAllows) {
  const LevelRow& row = GetParam();
  ResetLogForTesting(LogLevelFromSetting(row.setting));
  testing::internal::CaptureStderr();
  LogDegraded("udp", "port 12101 is taken");
  LogInfo("peer 127.0.0.1 registered");
  LogDebug("Analytics: Started.");
  std::string expected = "Quorvane Bridge: port 12101 is taken\n";
  if (row.info) expected += "Quorvane Bridge: peer 127.0.0.1 registered\n";
  if (row.debug || platform::DebugLogReachesOnlyADebugger()) expected += "Analytics: Started.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(IsInfoLogEnabled(), row.info);
}

INSTANTIATE_TEST_SUITE_P(Settings, LogLevelTest,
                         testing::Values(LevelRow{"Unset", nullptr, false, false}, LevelRow{"Empty", "", false, false},
                                         LevelRow{"Info", "info", true, false}, LevelRow{"Debug", "debug", true, true},
                                         LevelRow{"Unknown", "verbose", false, false}),
                         [](const testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

}  // namespace
