/*
 * Checks how three settings, the app key, the host and DO_NOT_TRACK, become the analytics client's
 * configuration, and what the user is told about them. The settings are passed in as plain
 * pointers, null for unset, so the tests neither read nor change the environment. One table covers
 * the resulting key; a second runs the same settings through the list of problems and through the
 * client's own endpoint check, so that message and behavior cannot drift apart. The last test
 * fixes the line that announces the reports.
 */
#include "app/AnalyticsSettings.h"

#include <gtest/gtest.h>

#include "analytics/Endpoints.h"

#include <string>

namespace {

// Null and "" differ for the key: unset takes the default key, empty turns the reports off.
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
  // The host is passed on unchanged whatever the key, even when the key is empty or belongs to the
  // default service.
  EXPECT_EQ(config.host, "https://stats.example.org");
  // 1,800,000 ms is 30 minutes.
  EXPECT_EQ(config.heartbeatIntervalMs, 1'800'000);
  EXPECT_FALSE(config.isDebug);
}

// DO_NOT_TRACK wins over a key the user has set. Unset, empty, 0, false, no and off leave the
// reports on, with "FALSE" and "Off" showing that case is ignored; other words, even "yes please",
// turn them off.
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

// An unset host arrives as a null pointer, which must not be handed to std::string as it is.
TEST(AnalyticsSettings, NoHostIsAnEmptyHost) { EXPECT_EQ(BridgeAnalyticsConfig(nullptr, nullptr, nullptr).host, ""); }

}  // namespace

namespace {

struct ProblemRow {
  const char* appKey;  // null: unset
  const char* host;    // null: unset
  const char* doNotTrack;
  // Independent of `problem`: the last row below reports a problem although the reports run.
  bool reportsRun;      // a key the client accepts comes out
  std::string problem;  // empty: none
};

// Each setting that cannot work is named, with what the bridge does instead;
// a key and host that the client then refuses never pass without a word.
TEST(AnalyticsSettings, SettingsThatCannotWorkAreNamed) {
  // The second and third rows turn the reports off on purpose, so the garbage beside them is not
  // mentioned. A trailing slash and an upper-case scheme are accepted. A host set with the default
  // key is ignored, and the message says where the reports go instead.
  const ProblemRow rows[] = {
      {nullptr, nullptr, nullptr, true, ""},
      {"", "garbage", nullptr, false, ""},
      {"garbage", nullptr, "1", false, ""},
      {"A-SH-1", "https://stats.example.org/", nullptr, true, ""},
      {"A-SH-1", "HTTP://10.1.2.3:8080", nullptr, true, ""},
      {"garbage", nullptr, nullptr, false,
       "QUORVANE_ANALYTICS_APP_KEY=garbage is not a key of the form A-<region>-<id> (region EU, US, or SH with "
       "QUORVANE_ANALYTICS_HOST): usage reports are off"},
      {"A-SH-1", nullptr, nullptr, false,
       "QUORVANE_ANALYTICS_APP_KEY=A-SH-1 is a key for a report service of your own (region SH), and "
       "QUORVANE_ANALYTICS_HOST, the service's base URL, is not set: usage reports are off"},
      {"A-SH-1", "notaurl", nullptr, false,
       "QUORVANE_ANALYTICS_HOST=notaurl is not a base URL such as https://stats.example.org (http or https): usage "
       "reports are off"},
      {"A-SH-1", "https://", nullptr, false,
       "QUORVANE_ANALYTICS_HOST=https:// is not a base URL such as https://stats.example.org (http or https): usage "
       "reports are off"},
      {nullptr, "https://stats.example.org", nullptr, true,
       "QUORVANE_ANALYTICS_HOST is used only with a key of region SH (QUORVANE_ANALYTICS_APP_KEY=A-SH-<id>) and is "
       "ignored: usage reports go to https://eu.events.quorvane.app"},
  };
  for (const ProblemRow& row : rows) {
    // An unset value is a null pointer and cannot be appended to a string, so it is spelled out.
    SCOPED_TRACE(std::string("key ") + (row.appKey ? row.appKey : "(unset)") + ", host " +
                 (row.host ? row.host : "(unset)"));
    const auto problems = AnalyticsSettingsProblems(row.appKey, row.host, row.doNotTrack);
    EXPECT_EQ(problems.size(), row.problem.empty() ? 0u : 1u);
    // The count check above does not end the test, so the list may be empty here even when a
    // problem was expected.
    if (!problems.empty()) {
      EXPECT_EQ(problems[0], row.problem);
    }
    const AnalyticsConfig config = BridgeAnalyticsConfig(row.appKey, row.host, row.doNotTrack);
    // An empty endpoint is how the client's check refuses a key and host. Asking that check itself
    // ties each message to what the client would really do.
    EXPECT_EQ(!resolveEndpoint(config.appKey, config.host).empty(), row.reportsRun);
  }
}

TEST(AnalyticsSettings, TheStartLineSaysWhereReportsGoAndHowToTurnThemOff) {
  // With nothing set, the default key decides the address, which is shown as the base URL without
  // the events path.
  EXPECT_EQ(UsageReportsOnText(BridgeAnalyticsConfig(nullptr, nullptr, nullptr)),
            "usage reports are on, sent to https://eu.events.quorvane.app; DO_NOT_TRACK=1 (or "
            "QUORVANE_ANALYTICS_APP_KEY set to nothing) turns them off");
}

}  // namespace
