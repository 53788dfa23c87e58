#include "route/MidiRouter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What one of the router's threads hands over, recorded in order. It can be
// held, as a port is while a send waits for its period: the thread then
// waits inside the hand-over.
template <class Item>
struct Recorded {
  void Record(Item item) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !held; });
    by = std::this_thread::get_id();
    items.push_back(std::move(item));
    changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return items.size() >= count; });
  }
  void Hold(bool value) {
    std::lock_guard<std::mutex> guard(mutex);
    held = value;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  bool held = false;
  std::thread::id by;  // the thread that handed over the last one
};

// The port as the writer thread sees it.
struct FakePort : Recorded<MidiEvent> {
  static FakePort*& Current() {
    static FakePort* current = nullptr;
    return current;
  }
  static void Write(const MidiEvent& event) { Current()->Record(event); }
  FakePort() { Current() = this; }
  ~FakePort() { Current() = nullptr; }
};

MidiEvent Note(std::uint32_t message) {
  MidiEvent event;
  event.message = message;
  return event;
}

MidiEvent Sysex(std::size_t bytes) {
  MidiEvent event;
  event.isSysex = true;
  event.sysex.assign(bytes, '\x22');
  return event;
}

// Messages from several threads reach the port in each poster's order, each
// once, all from one thread that is none of the posters'.
TEST(MidiRouter, PostsFromManyThreadsReachThePortInOrderFromOneThread) {
  FakePort port;
  MidiRouter router(&FakePort::Write, {});
  constexpr std::uint32_t kThreads = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    posters.emplace_back([&router, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        while (!router.PostToPort(Note(t << 24 | i))) std::this_thread::yield();
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(port.WaitFor(kThreads * kEach));
  std::vector<std::uint32_t> next(kThreads, 0);
  std::lock_guard<std::mutex> guard(port.mutex);
  for (const MidiEvent& event : port.items) {
    const std::uint32_t t = event.message >> 24;
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(event.message & 0xFFFFFF, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(port.items.size(), kThreads * kEach);
  EXPECT_NE(port.by, std::this_thread::get_id());
}

// While the port takes nothing, what waits is bounded in messages and in
// system-exclusive bytes; the rest is dropped at once and counted, and the
// room comes back as the writer takes what waits.
TEST(MidiRouter, WhatWaitsForThePortIsBounded) {
  FakePort port;
  MidiRouter::Settings settings;
  settings.toPortMessages = 10;
  settings.toPortSysexBytes = 64000;
  MidiRouter router(&FakePort::Write, settings);
  port.Hold(true);
  ASSERT_TRUE(router.PostToPort(Note(1)));
  ASSERT_TRUE(port.WaitFor(0));
  std::this_thread::sleep_for(20ms);  // the writer takes the first and waits in the port with it
  std::size_t accepted = 0;
  for (int i = 0; i < 20; ++i) accepted += router.PostToPort(Note(2)) ? 1 : 0;
  EXPECT_EQ(accepted, 10u);
  port.Hold(false);
  ASSERT_TRUE(port.WaitFor(11));

  port.Hold(true);
  ASSERT_TRUE(router.PostToPort(Note(3)));
  std::this_thread::sleep_for(20ms);
  // 32 000-byte messages: two fit in 64 000 bytes, a short one still does.
  EXPECT_TRUE(router.PostToPort(Sysex(32000)));
  EXPECT_TRUE(router.PostToPort(Sysex(32000)));
  EXPECT_FALSE(router.PostToPort(Sysex(32000)));
  EXPECT_TRUE(router.PostToPort(Note(4)));
  EXPECT_EQ(router.DroppedToPort(), 11u);
  port.Hold(false);
  ASSERT_TRUE(port.WaitFor(15));
  EXPECT_TRUE(router.PostToPort(Sysex(32000)));
  EXPECT_TRUE(router.PostToPort(Sysex(32000)));
  ASSERT_TRUE(port.WaitFor(17));
}

// What the port gives reaches the parser in chunks, whole and in order, on
// the delivery thread, also where the ring wraps; a chunk without room is
// dropped whole and the next one comes with the gap noted.
// The parser as the delivery thread sees it: each chunk, and whether it came
// after a gap.
struct Delivered : Recorded<std::pair<std::string, bool>> {
  static Delivered*& Current() {
    static Delivered* current = nullptr;
    return current;
  }
  static void Read(const std::uint8_t* bytes, std::size_t count, bool afterGap) {
    Current()->Record({std::string(reinterpret_cast<const char*>(bytes), count), afterGap});
  }
  Delivered() { Current() = this; }
  ~Delivered() { Current() = nullptr; }
};

TEST(MidiRouter, ChunksFromThePortArriveWholeInOrderAndAGapIsNoted) {
  FakePort port;
  Delivered delivered;
  MidiRouter::Settings settings;
  settings.fromPortRingBytes = 256;
  MidiRouter router(&FakePort::Write, settings);
  router.StartDelivery(&Delivered::Read);

  // Through the ring many times over, in chunks of every size up to 60 bytes.
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) {
    std::string chunk(1 + i % 60, static_cast<char>(i));
    while (!router.DeliverFromPort(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())) {
      std::this_thread::yield();  // full: dropped; sent again so the order can be checked
    }
    sent.push_back(chunk);
  }
  ASSERT_TRUE(delivered.WaitFor(sent.size()));
  {
    std::lock_guard<std::mutex> guard(delivered.mutex);
    std::vector<std::string> chunks;
    for (const auto& [chunk, afterGap] : delivered.items) chunks.push_back(chunk);
    EXPECT_EQ(chunks, sent);
    delivered.items.clear();
  }

  // The consumer held: the ring fills, a chunk that does not fit is dropped
  // whole, and the first chunk after it says so.
  const std::string chunk(100, 'x');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
  const std::uint64_t droppedBefore = router.DroppedFromPort();
  delivered.Hold(true);
  ASSERT_TRUE(router.DeliverFromPort(bytes, chunk.size()));  // taken by the delivery thread, held there
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(router.DeliverFromPort(bytes, chunk.size()));
  ASSERT_TRUE(router.DeliverFromPort(bytes, chunk.size()));
  EXPECT_FALSE(router.DeliverFromPort(bytes, chunk.size()));
  EXPECT_EQ(router.DroppedFromPort() - droppedBefore, 1u);
  delivered.Hold(false);
  ASSERT_TRUE(delivered.WaitFor(3));
  ASSERT_TRUE(router.DeliverFromPort(bytes, 1));
  ASSERT_TRUE(delivered.WaitFor(4));
  std::lock_guard<std::mutex> guard(delivered.mutex);
  std::vector<bool> gaps;
  for (const auto& [chunk, afterGap] : delivered.items) gaps.push_back(afterGap);
  EXPECT_EQ(gaps, (std::vector<bool>{false, false, false, true}));
}

// Without a delivery thread, or with one the system refused, nothing is
// queued from the port; a writer the system refused drops what is posted.
TEST(MidiRouter, WithoutItsThreadsNothingWaits) {
  FakePort port;
  MidiRouter::Settings settings;
  settings.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  MidiRouter router(&FakePort::Write, settings);
  EXPECT_FALSE(router.PostToPort(Note(1)));
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  EXPECT_FALSE(router.DeliverFromPort(note, 3));
  router.StartDelivery(&Delivered::Read);
  EXPECT_FALSE(router.DeliverFromPort(note, 3));
}

}  // namespace
