#include "midi/PortWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hub/Log.h"
#include "support/FakeBus.h"

namespace {

constexpr char kName[] = "Test Port";
constexpr int kIntervalMs = 5;

template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitFor(const std::atomic<std::uint64_t>& value, bool nonZero) {
  return WaitUntil([&] { return (value.load() != 0) == nonZero; });
}

class PortWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::Reset();
    table = fakebus::Table();
  }
  BusFunctions table;
};

TEST_F(PortWatcherTest, DropsADeadConnectionAndConnectsAgainWhenTheServerAnswers) {
  MidiPortLink link(table, {});
  link.connection = 42;
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    fakebus::serverRunning() = false;
    ASSERT_TRUE(WaitFor(link.connection, false));
    fakebus::serverRunning() = true;
    ASSERT_TRUE(WaitFor(link.connection, true));
  }
  EXPECT_EQ(link.connection.load(), fakebus::state().handle);
  // Connect was asked only once a server answered.
  EXPECT_EQ(fakebus::state().connectCalls, 1);
  EXPECT_EQ(fakebus::state().removeCalls, 0);
  // The state is asked of the bus, never read from a write into the port.
  EXPECT_GT(fakebus::state().stateCalls, 0);
  EXPECT_EQ(fakebus::state().sendCalls, 0);
}

// Each outage and each return is logged once, the second as the first.
TEST_F(PortWatcherTest, EveryOutageAndEveryReturnIsLogged) {
  ResetLogForTesting(false);
  MidiPortLink link(table, {});
  link.connection = 42;
  testing::internal::CaptureStderr();
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    for (int outage = 0; outage < 2; ++outage) {
      fakebus::serverRunning() = false;
      ASSERT_TRUE(WaitFor(link.connection, false));
      std::this_thread::sleep_for(std::chrono::milliseconds(4 * kIntervalMs));  // checks that find it still away
      fakebus::serverRunning() = true;
      ASSERT_TRUE(WaitFor(link.connection, true));
    }
  }
  const std::string gone =
      "Quorvane Bridge: the MIDI server went away; the port comes back when a server answers again\n";
  const std::string back = "Quorvane Bridge: connected to the MIDI server again\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), gone + back + gone + back);
}

// The library writes nothing itself: a delivery thread refused realtime
// priority is said once, as soon as the first period has decided it, and a
// realtime one or one kept at normal priority by its setting is not.
TEST_F(PortWatcherTest, ADeliveryThreadRefusedRealtimeIsLoggedOnce) {
  static std::atomic<std::int32_t> answer;
  static std::atomic<int> asked;
  table.GetDeliveryPriority = [](std::uint64_t connection) -> std::int32_t {
    ++asked;
    return connection == 42 ? answer.load() : BMIDI_DELIVERY_NO_CONNECTION;
  };
  const std::string refused =
      "Quorvane Bridge: the system refuses realtime priority to what the bridge sends from the port, so on a busy "
      "computer notes to the apps and USB devices may be late; on Linux be in the \"audio\" group (then log in "
      "again)\n";
  const struct {
    std::int32_t priority;
    std::string logged;
  } cases[] = {{BMIDI_DELIVERY_REFUSED, refused}, {1, ""}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    ResetLogForTesting(false);
    answer = BMIDI_DELIVERY_PENDING;
    asked = 0;
    MidiPortLink link(table, {});
    link.connection = 42;
    testing::internal::CaptureStderr();
    {
      PortWatcher watcher(link, table, kName, kIntervalMs);
      ASSERT_TRUE(WaitUntil([] { return asked.load() >= 2; }));  // still pending: asked again
      const int before = asked.load();
      answer = c.priority;
      ASSERT_TRUE(WaitUntil([&] { return asked.load() > before; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * kIntervalMs));  // the check that finds it decided
      const int decided = asked.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * kIntervalMs));  // checks that ask no more
      EXPECT_EQ(asked.load(), decided);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
  }
}

// Another maker's bus library has only the seven functions: nothing watches
// it, so nothing is ever written into its port but the bridge's MIDI, and a
// server that goes away leaves the connection as it was.
TEST_F(PortWatcherTest, ABusWithoutTheStateQueryIsNotWatched) {
  table = fakebus::SevenOnlyTable();
  MidiPortLink link(table, {});
  link.connection = 42;
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    EXPECT_FALSE(watcher.Watching());
    fakebus::serverRunning() = false;
  }
  EXPECT_EQ(link.connection.load(), 42u);
  EXPECT_EQ(fakebus::state().sendCalls, 0);
  EXPECT_EQ(fakebus::state().connectCalls, 0);
}

// A handle the bus no longer knows (its connection was retired) is dropped
// like one whose server has gone, and the port is connected again.
TEST_F(PortWatcherTest, AHandleTheBusNoLongerKnowsIsConnectedAgain) {
  table.GetState = [](std::uint64_t connection) -> std::int32_t {
    return connection == fakebus::state().handle ? BMIDI_OK : BMIDI_FAILED;
  };
  MidiPortLink link(table, {});
  link.connection = 41;
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    ASSERT_TRUE(WaitUntil([&] { return link.connection.load() == fakebus::state().handle; }));
  }
  EXPECT_EQ(link.connection.load(), fakebus::state().handle);
  EXPECT_EQ(fakebus::state().connectCalls, 1);
}

TEST_F(PortWatcherTest, APortThatWasRemovedMeanwhileIsAddedAgain) {
  MidiPortLink link(table, {});
  link.connection = 42;
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    fakebus::serverRunning() = false;
    ASSERT_TRUE(WaitFor(link.connection, false));
    // Safe here: the watcher reads the index only once the server answers.
    fakebus::state().portIndex = -1;
    fakebus::serverRunning() = true;
    ASSERT_TRUE(WaitFor(link.connection, true));
  }
  EXPECT_EQ(fakebus::state().addCalls, 1);
}

TEST_F(PortWatcherTest, AConnectionRefusedAtStartIsNotRetried) {
  MidiPortLink link(table, {});
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * kIntervalMs));
  }
  EXPECT_EQ(fakebus::state().connectCalls, 0);
  EXPECT_EQ(link.connection.load(), 0u);
}

TEST_F(PortWatcherTest, StopsPromptlyWhileTheServerIsAway) {
  MidiPortLink link(table, {});
  link.connection = 42;
  fakebus::serverRunning() = false;
  const auto started = std::chrono::steady_clock::now();
  { PortWatcher watcher(link, table, kName); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kPortWatchIntervalMs));
}

}  // namespace
