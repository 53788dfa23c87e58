#include "midi/PortWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/FakeBus.h"

namespace {

constexpr char kName[] = "Test Port";
constexpr int kIntervalMs = 5;

bool WaitFor(const std::atomic<std::uint64_t>& value, bool nonZero) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((value.load() != 0) != nonZero) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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
  MidiPortLink link(nullptr, table);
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
}

TEST_F(PortWatcherTest, APortThatWasRemovedMeanwhileIsAddedAgain) {
  MidiPortLink link(nullptr, table);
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
  MidiPortLink link(nullptr, table);
  {
    PortWatcher watcher(link, table, kName, kIntervalMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * kIntervalMs));
  }
  EXPECT_EQ(fakebus::state().connectCalls, 0);
  EXPECT_EQ(link.connection.load(), 0u);
}

TEST_F(PortWatcherTest, StopsPromptlyWhileTheServerIsAway) {
  MidiPortLink link(nullptr, table);
  link.connection = 42;
  fakebus::serverRunning() = false;
  const auto started = std::chrono::steady_clock::now();
  { PortWatcher watcher(link, table, kName); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kPortWatchIntervalMs));
}

}  // namespace
