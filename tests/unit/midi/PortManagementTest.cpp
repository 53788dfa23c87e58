/*
 * Checks how ConnectPort and EnsurePort act on the bus, using the fake bus as both script and
 * record. A test sets the answers, the port index or the add result in fakebus::state(), makes the
 * call, and then reads the counters kept there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "midi/PortManagement.h"
#include "support/FakeBusTest.h"

namespace {

constexpr char kName[] = "Test Port";

using fakebus::RecordPause;

using PortManagementTest = FakeBusTest;

struct ConnectCase {
  const char* name;
  // One answer can serve every attempt: {3} is enough for all 60.
  std::vector<std::int32_t> answers;
  int attempts;
  // A pause follows each "not yet", the last one included: {9, 9, 0} gives 3 attempts and 2
  // pauses, while 60 failures give 60.
  int pauses;
  bool connected;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectPortTest : public PortManagementTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectPortTest, RetriesOnlyWhileTheBusSaysNotYet) {
  const ConnectCase& c = GetParam();
  fakebus::state().connectAnswers.assign(c.answers.begin(), c.answers.end());
  MidiPortLink link(table, {});
  // RecordPause takes the place of waiting and leaves each requested length in pauses.
  ConnectPort(link, table, kName, RecordPause);
  EXPECT_EQ(fakebus::state().connectCalls, c.attempts);
  EXPECT_EQ(static_cast<int>(fakebus::state().pauses.size()), c.pauses);
  for (int pause : fakebus::state().pauses) EXPECT_EQ(pause, 50);
  EXPECT_EQ(link.connection != 0, c.connected);
  // A port that could not be connected is removed once; a connected one stays.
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
  // An index of -1 means the port is not there, so no connect is tried.
  fakebus::state().portIndex = -1;
  MidiPortLink link(table, {});
  ConnectPort(link, table, kName, RecordPause);
  EXPECT_EQ(fakebus::state().connectCalls, 0);
  EXPECT_EQ(fakebus::state().removeCalls, 1);
  EXPECT_EQ(link.connection, 0u);
}

TEST_F(PortManagementTest, EnsurePortAddsOnlyAMissingPort) {
  EXPECT_TRUE(EnsurePort(table, kName));
  EXPECT_EQ(fakebus::state().addCalls, 0);

  fakebus::state().portIndex = -1;
  EXPECT_TRUE(EnsurePort(table, kName));
  EXPECT_EQ(fakebus::state().addCalls, 1);

  // Set again so that the port is missing whatever the add before it changed.
  fakebus::state().portIndex = -1;
  fakebus::state().addResult = 2;
  EXPECT_FALSE(EnsurePort(table, kName));
}

}  // namespace
