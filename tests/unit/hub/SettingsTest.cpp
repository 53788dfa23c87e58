/*
 * Checks how SettingsReader merges the environment with the text of a settings file. Each test
 * first fills gEnvironment, which the reader asks through FakeEnvironment, and then builds a
 * reader from a path, a flag and the text. Get, Problems and InForce then show which value won,
 * where it came from and which lines were left out.
 */
#include "hub/Settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Shared by the tests, so each one assigns the whole map before it builds its reader; entries left
// from an earlier test would win over the file.
std::map<std::string, std::string> gEnvironment;

// Null means unset, while a name set to nothing gives "". The pointer leads into the map's own
// string, so it holds only until that entry changes.
const char* FakeEnvironment(const char* name) {
  const auto found = gEnvironment.find(name);
  return found == gEnvironment.end() ? nullptr : found->second.c_str();
}

constexpr char kPath[] = "/home/u/.config/quorvane-bridge/bridge.conf";

TEST(Settings, TheEnvironmentWinsOverTheFileAndBadLinesAreNamedByNumber) {
  gEnvironment = {{"QUORVANE_KEYS", "on"}, {"QUORVANE_ANALYTICS_APP_KEY", ""}};
  const std::string file =
      "# my settings\r\n"
      "QUORVANE_KEYS=off\r\n"      // 2: the environment's on wins
      "  QUORVANE_LOG = info  \n"  // 3: spaces around the name and the value go
      "\n"
      "QUORVANE_PEERS any\n"                   // 5: no '='
      "QUORVANE_KEY=off\n"                     // 6: not a setting
      "QUORVANE_PEER_NETWORKS=10.0.0.0/8=x\n"  // 7: the value is what follows the first '='
      "BMIDI_LATENCY_PERIODS=2\n"
      "BMIDI_LATENCY_PERIODS=3";  // 9: a later line wins; no final line feed
  const SettingsReader settings(&FakeEnvironment, kPath, true, file);

  EXPECT_STREQ(settings.Get("QUORVANE_KEYS"), "on");
  EXPECT_STREQ(settings.Get("QUORVANE_ANALYTICS_APP_KEY"), "");  // set to nothing: still the environment's
  EXPECT_STREQ(settings.Get("QUORVANE_LOG"), "info");
  EXPECT_STREQ(settings.Get("QUORVANE_PEER_NETWORKS"), "10.0.0.0/8=x");
  EXPECT_STREQ(settings.Get("BMIDI_LATENCY_PERIODS"), "3");
  // A malformed line, an unknown name and a name found nowhere all give the same null.
  EXPECT_EQ(settings.Get("QUORVANE_PEERS"), nullptr);
  EXPECT_EQ(settings.Get("QUORVANE_KEY"), nullptr);
  EXPECT_EQ(settings.Get("JACK_DEFAULT_SERVER"), nullptr);

  ASSERT_EQ(settings.Problems().size(), 2u);
  EXPECT_EQ(settings.Problems()[0],
            std::string(kPath) + " line 5: \"QUORVANE_PEERS any\" is not NAME=value; the line is left out");
  EXPECT_EQ(settings.Problems()[1], std::string(kPath) +
                                        " line 6: \"QUORVANE_KEY\" is not a setting of the bridge "
                                        "(quorvane-bridge --help lists them); the line is left out");

  struct Row {
    const char* name;
    const char* value;
    SettingSource source;
    int line;
  };
  const Row expected[] = {
      {"QUORVANE_PEER_NETWORKS", "10.0.0.0/8=x", SettingSource::File, 7},
      {"QUORVANE_KEYS", "on", SettingSource::Environment, 0},
      {"QUORVANE_LOG", "info", SettingSource::File, 3},
      {"QUORVANE_ANALYTICS_APP_KEY", "", SettingSource::Environment, 0},
      {"BMIDI_LATENCY_PERIODS", "3", SettingSource::File, 9},
  };
  const auto inForce = settings.InForce();
  ASSERT_EQ(inForce.size(), std::size(expected));
  for (std::size_t i = 0; i < inForce.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(inForce[i].name, expected[i].name);
    EXPECT_EQ(inForce[i].value, expected[i].value);
    EXPECT_EQ(inForce[i].source, expected[i].source);
    EXPECT_EQ(inForce[i].line, expected[i].line);
  }
}

// A value goes on as C text, which a zero byte would cut short unseen.
TEST(Settings, ALineWithAZeroByteIsLeftOut) {
  gEnvironment = {};
  // The length is given because text built from a bare literal would end at the zero byte: 23
  // characters up to the '=', 2 for the 20, the zero byte, 8 more and the line feed make 35.
  const SettingsReader settings(&FakeEnvironment, kPath, true,
                                std::string("QUORVANE_PEER_NETWORKS=20\0.0.0.0/8\n", 35));
  EXPECT_EQ(settings.Get("QUORVANE_PEER_NETWORKS"), nullptr);
  ASSERT_EQ(settings.Problems().size(), 1u);
  EXPECT_EQ(settings.Problems()[0], std::string(kPath) + " line 1: a zero byte is no text; the line is left out");
}

TEST(Settings, NoFileIsNoSettingAndNoProblem) {
  gEnvironment = {};
  const SettingsReader settings(&FakeEnvironment, kPath, false, "");
  EXPECT_FALSE(settings.FileRead());
  EXPECT_TRUE(settings.Problems().empty());
  EXPECT_TRUE(settings.InForce().empty());
  EXPECT_EQ(settings.Get("QUORVANE_LOG"), nullptr);
}

}  // namespace
