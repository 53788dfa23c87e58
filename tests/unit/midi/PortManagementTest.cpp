#include <gtest/gtest.h>

#include <vector>

#include "midi/PortManagement.h"
#include "support/FakeBus.h"

namespace {

std::vector<int> gPauses;
void RecordPause(int milliseconds) { gPauses.push_back(milliseconds); }

class PortManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::Reset();
    gPauses.clear();
    table = fakebus::Table();
  }
  BusFunctions table;
};

struct ConnectCase {
  const char* name;
  std::vector<std::int32_t> answers;
  int attempts;
  int pauses;
  bool connected;
};

class ConnectPortTest : public PortManagementTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectPortTest, RetriesOnlyWhileTheBusSaysNotYet) {
  const ConnectCase& c = GetParam();
  fakebus::state().connectAnswers.assign(c.answers.begin(), c.answers.end());
  MidiPortLink link(nullptr, table);
  ConnectPort(link, table, RecordPause);
  EXPECT_EQ(fakebus::state().connectCalls, c.attempts);
  EXPECT_EQ(static_cast<int>(gPauses.size()), c.pauses);
  for (int pause : gPauses) EXPECT_EQ(pause, 50);
  EXPECT_EQ(link.connection != 0, c.connected);
  EXPECT_EQ(fakebus::state().removeCalls, c.connected ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectPortTest,
                         ::testing::Values(ConnectCase{"NoServerTwiceThenConnected", {9, 9, 0}, 3, 2, true},
                                           ConnectCase{"ConnectedAtOnce", {0}, 1, 0, true},
                                           ConnectCase{"BusySixtyTimes", {3}, 60, 60, false},
                                           ConnectCase{"NoServerSixtyTimes", {9}, 60, 60, false},
                                           ConnectCase{"RefusedOnce", {5}, 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortManagementTest, ConnectStopsAndRemovesThePortWhenItVanishes) {
  fakebus::state().portIndex = -1;
  MidiPortLink link(nullptr, table);
  ConnectPort(link, table, RecordPause);
  EXPECT_EQ(fakebus::state().connectCalls, 0);
  EXPECT_EQ(fakebus::state().removeCalls, 1);
  EXPECT_EQ(link.connection, 0u);
}

TEST_F(PortManagementTest, EnsurePortAddsOnlyAMissingPort) {
  EXPECT_TRUE(EnsurePort(table));
  EXPECT_EQ(fakebus::state().addCalls, 0);

  fakebus::state().portIndex = -1;
  EXPECT_TRUE(EnsurePort(table));
  EXPECT_EQ(fakebus::state().addCalls, 1);

  fakebus::state().portIndex = -1;
  fakebus::state().addResult = 2;
  EXPECT_FALSE(EnsurePort(table));
}

struct ModeCase {
  const char* name;
  bool library;
  std::int32_t installed;
  std::int32_t portIndex;
  std::int32_t addResult;
  int installExit;
  int uninstallExit;
};

class MaintenanceModeTest : public PortManagementTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void TearDown() override { UseBusFunctionsForTesting(nullptr); }
};

TEST_P(MaintenanceModeTest, GiveTheExitCodes) {
  const ModeCase& c = GetParam();
  auto prepare = [&] {
    fakebus::Reset();
    fakebus::state().installed = c.installed;
    fakebus::state().portIndex = c.portIndex;
    fakebus::state().addResult = c.addResult;
    UseBusFunctionsForTesting(c.library ? &table : nullptr);
  };
  prepare();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallPort(RecordPause), c.installExit);
  const std::string installMessage = testing::internal::GetCapturedStderr();
  EXPECT_EQ(installMessage, c.installExit ? "Error. Please reinstall the application\n" : "");
  if (c.installExit == 0) {
    EXPECT_EQ(fakebus::state().removeCalls, 0);
  }

  prepare();
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallPort(RecordPause), c.uninstallExit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // uninstall never shows the error
  EXPECT_EQ(fakebus::state().removeCalls, c.uninstallExit == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, MaintenanceModeTest,
                         ::testing::Values(ModeCase{"PortThere", true, 1, 0, 0, 0, 0},
                                           ModeCase{"PortAdded", true, 1, -1, 0, 0, 0},
                                           ModeCase{"PortCannotBeAdded", true, 1, -1, 7, 1, 0},
                                           ModeCase{"BusNotInstalled", true, 0, 0, 0, 1, 1},
                                           ModeCase{"LibraryMissing", false, 1, 0, 0, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
