#include "app/AnalyticsSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SettingsRow {
  const char* name;
  const char* appKey;      // QUORVANE_ANALYTICS_APP_KEY; null: unset
  const char* doNotTrack;  // DO_NOT_TRACK; null: unset
  std::string expectedKey;
};

void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }

class AnalyticsSettingsTest : public testing::TestWithParam<SettingsRow> {};

// An empty key is what turns the reports off (the client then stays stopped, quietly).
TEST_P(AnalyticsSettingsTest, TheKeyFollowsTheSettings) {
  const SettingsRow& row = GetParam();
  const AnalyticsConfig config = BridgeAnalyticsConfig(row.appKey, "https://stats.example.org", row.doNotTrack);
  EXPECT_EQ(config.appKey, row.expectedKey);
  EXPECT_EQ(config.host, "https://stats.example.org");
  EXPECT_EQ(config.heartbeatIntervalMs, 1'800'000);
  EXPECT_FALSE(config.isDebug);
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsSettingsTest,
                         testing::Values(SettingsRow{"Default", nullptr, nullptr, kDefaultAnalyticsAppKey},
                                         SettingsRow{"OwnKey", "A-SH-1", nullptr, "A-SH-1"},
                                         SettingsRow{"EmptyKey", "", nullptr, ""},
                                         SettingsRow{"DoNotTrackOne", nullptr, "1", ""},
                                         SettingsRow{"DoNotTrackTrue", "A-SH-1", "true", ""},
                                         SettingsRow{"DoNotTrackAnyWord", nullptr, "yes please", ""},
                                         SettingsRow{"DoNotTrackEmpty", nullptr, "", kDefaultAnalyticsAppKey},
                                         SettingsRow{"DoNotTrackZero", nullptr, "0", kDefaultAnalyticsAppKey},
                                         SettingsRow{"DoNotTrackFalse", "A-SH-1", "FALSE", "A-SH-1"},
                                         SettingsRow{"DoNotTrackNo", nullptr, "no", kDefaultAnalyticsAppKey},
                                         SettingsRow{"DoNotTrackOff", nullptr, "Off", kDefaultAnalyticsAppKey}),
                         [](const testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

TEST(AnalyticsSettings, NoHostIsAnEmptyHost) { EXPECT_EQ(BridgeAnalyticsConfig(nullptr, nullptr, nullptr).host, ""); }

}  // namespace
