// The monitor's ring and the counters: bounded, never waiting, merged by
// time across the two directions.
#include "hub/MidiMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The producer never waits: what finds the ring full is counted, and a
// monitor attached later starts with an empty ring and a count of 0.
TEST(MidiMonitorTest, AFullRingDropsAndCountsAndOneMonitorAtATime) {
  MidiMonitor monitor;
  EXPECT_FALSE(monitor.Attached());
  ASSERT_TRUE(monitor.Attach());
  EXPECT_FALSE(monitor.Attach());
  MonitorEntry entry;
  for (std::size_t i = 0; i < MidiMonitor::kCapacity + 10; ++i) {
    entry.length = static_cast<std::uint32_t>(i);
    monitor.Publish(entry);
  }
  EXPECT_EQ(monitor.Dropped(), 10u);
  MonitorEntry taken;
  for (std::size_t i = 0; i < MidiMonitor::kCapacity; ++i) {
    ASSERT_TRUE(monitor.Take(taken));
    EXPECT_EQ(taken.length, i);
  }
  EXPECT_FALSE(monitor.Take(taken));
  monitor.Publish(entry);
  monitor.Detach();
  ASSERT_TRUE(monitor.Attach());
  EXPECT_EQ(monitor.Dropped(), 0u);
  EXPECT_FALSE(monitor.Take(taken));
}

// The window thread (into the port) and the way out's thread (from it)
// publish at once; the monitor reads both directions whole, each in its own
// order, the two merged by time.
TEST(MidiMonitorTest, TwoDirectionsPublishAtOnceAndAreReadMergedByTime) {
  MidiMonitor monitor;
  ASSERT_TRUE(monitor.Attach());
  constexpr std::uint32_t kEach = 20000;
  std::atomic<int> finished{0};
  auto produce = [&](MidiDirection direction) {
    MonitorEntry entry;
    entry.direction = direction;
    for (std::uint32_t i = 0; i < kEach; ++i) {
      entry.length = i;
      entry.unixMicros = static_cast<std::int64_t>(i) * 2 + (direction == MidiDirection::FromPort ? 1 : 0);
      monitor.Publish(entry);
    }
    ++finished;
  };
  std::thread toPort(produce, MidiDirection::ToPort);
  std::thread fromPort(produce, MidiDirection::FromPort);
  std::uint32_t next[2] = {0, 0};
  std::uint64_t taken = 0;
  bool inOrder = true;
  MonitorEntry entry;
  auto drain = [&] {
    while (monitor.Take(entry)) {
      const int side = entry.direction == MidiDirection::ToPort ? 0 : 1;
      // In order; a gap only where a full ring dropped.
      if (entry.length < next[side]) inOrder = false;
      next[side] = entry.length + 1;
      ++taken;
    }
  };
  while (finished.load() < 2) drain();
  toPort.join();
  fromPort.join();
  drain();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(taken + monitor.Dropped(), 2u * kEach);

  // Waiting entries of both directions come out oldest first.
  MidiMonitor merged;
  ASSERT_TRUE(merged.Attach());
  const std::int64_t times[] = {5, 1, 4, 2};
  const MidiDirection directions[] = {MidiDirection::ToPort, MidiDirection::FromPort, MidiDirection::ToPort,
                                      MidiDirection::FromPort};
  // Each direction's entries are published in its own order: 1 then 2 from
  // the port, 5 then 4 into it (a direction is read in the order written).
  for (int i = 0; i < 4; ++i) {
    MonitorEntry e;
    e.unixMicros = times[i];
    e.direction = directions[i];
    merged.Publish(e);
  }
  std::vector<std::int64_t> order;
  while (merged.Take(entry)) order.push_back(entry.unixMicros);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 5, 4}));
}

}  // namespace
