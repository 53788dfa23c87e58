#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "hub/Log.h"
#include "hub/MidiEvent.h"
#include "hub/MidiThreads.h"
#include "hub/WindowMessages.h"
#include "platform/DebugLog.h"
#include "support/WindowQueue.h"

namespace {

std::unique_ptr<MidiEvent> SysexHolding(SysexBacklog& backlog, std::size_t bytes) {
  auto event = std::make_unique<MidiEvent>();
  event->isSysex = true;
  event->sysex.assign(bytes, 'A');
  event->reservation = BacklogReservation::TryTake(backlog, bytes);
  return event;
}

// Takes the record by value, as a real post does, so ownership has passed even though the post
// fails and the caller has nothing left to free.
bool FailingPost(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent>) { return false; }

// A copy would either give the room back twice or hold nothing while
// looking like the record it came from.
static_assert(!std::is_copy_constructible_v<BacklogReservation> && !std::is_copy_assignable_v<BacklogReservation>);
static_assert(!std::is_copy_constructible_v<MidiEvent> && std::is_nothrow_move_constructible_v<MidiEvent>);

// Every way a record ends gives its room back exactly once.
TEST(BacklogReservation, RoomGoesBackWhenTheRecordEnds) {
  SysexBacklog backlog;
  auto event = SysexHolding(backlog, 100);
  ASSERT_TRUE(event->reservation);
  EXPECT_EQ(backlog.Queued(), 100u);

  auto moved = std::make_unique<MidiEvent>(std::move(*event));
  event.reset();
  EXPECT_EQ(backlog.Queued(), 100u);  // moved, not released

  MidiEventPost post = &FailingPost;
  EXPECT_FALSE(post(nullptr, WM_MIDI_TO_PORT, std::move(moved)));
  EXPECT_EQ(backlog.Queued(), 0u);  // a failed post destroys the record
}

TEST(BacklogReservation, RoomMovedOverAnotherGivesTheOtherBack) {
  SysexBacklog backlog;
  auto first = SysexHolding(backlog, 100);
  auto second = SysexHolding(backlog, 30);
  EXPECT_EQ(backlog.Queued(), 130u);
  first->reservation = std::move(second->reservation);
  EXPECT_EQ(backlog.Queued(), 30u);
  EXPECT_FALSE(second->reservation);
  second.reset();
  EXPECT_EQ(backlog.Queued(), 30u);
  first.reset();
  EXPECT_EQ(backlog.Queued(), 0u);
}

TEST(BacklogReservation, NothingIsTakenWithoutRoom) {
  SysexBacklog backlog;
  auto big = SysexHolding(backlog, SysexBacklog::kLimit);
  auto more = SysexHolding(backlog, 1);
  EXPECT_FALSE(more->reservation);
  EXPECT_EQ(backlog.Queued(), SysexBacklog::kLimit);
  big.reset();
  EXPECT_EQ(backlog.Queued(), 0u);
  more->reservation = BacklogReservation::TryTake(backlog, 1);
  EXPECT_TRUE(more->reservation);
}

// What the window thread's handlers were given, by direction.
std::vector<std::pair<char, std::uint32_t>> gHandled;
void HandleToPort(std::unique_ptr<MidiEvent> event) { gHandled.emplace_back('T', event->message); }
void HandleFromPort(std::unique_ptr<MidiEvent> event) { gHandled.emplace_back('F', event->message); }

// Each record reaches the handler of its direction, in order, and is gone
// when the handler returns; other messages are not the hub's. A direction
// without a handler still destroys its record.
TEST(Hub, RecordsReachTheHandlerOfTheirDirection) {
  SysexBacklog backlog;
  TestWindow window;
  gHandled.clear();
  SetMidiHandlers({&HandleToPort, &HandleFromPort});
  auto toPort = SysexHolding(backlog, 10);
  toPort->message = 1;
  ASSERT_TRUE(PostMidiEvent(window.handle(), WM_MIDI_TO_PORT, std::move(toPort)));
  auto fromPort = std::make_unique<MidiEvent>();
  fromPort->message = 2;
  ASSERT_TRUE(PostMidiEvent(window.handle(), WM_MIDI_FROM_PORT, std::move(fromPort)));
  ASSERT_TRUE(PostNotification(window.handle(), WM_USB_STATE_CHANGED));
  EXPECT_EQ(backlog.Queued(), 10u);  // posted: the window thread's now

  std::vector<std::uint32_t> others;
  platform::WindowMessage message;
  for (int i = 0; i < 3 && platform::GetWindowMessage(message); ++i) {
    if (!DispatchMidiMessage(message.message, message.lParam)) others.push_back(message.message);
  }
  EXPECT_EQ(gHandled, (std::vector<std::pair<char, std::uint32_t>>{{'T', 1}, {'F', 2}}));
  EXPECT_EQ(others, std::vector<std::uint32_t>{WM_USB_STATE_CHANGED});
  EXPECT_EQ(backlog.Queued(), 0u);

  SetMidiHandlers({});
  ASSERT_TRUE(PostMidiEvent(window.handle(), WM_MIDI_TO_PORT, SysexHolding(backlog, 10)));
  ASSERT_TRUE(platform::GetWindowMessage(message));
  EXPECT_TRUE(DispatchMidiMessage(message.message, message.lParam));
  EXPECT_EQ(backlog.Queued(), 0u);
  EXPECT_EQ(gHandled.size(), 2u);
}

// A post that fails (a full queue, a record under a message that is not
// MIDI) destroys the record and leaves nothing in the queue.
TEST(Hub, AFailedPostDestroysTheRecord) {
  SysexBacklog backlog;
  TestWindow window;
  EXPECT_FALSE(PostMidiEvent(window.handle(), WM_USB_STATE_CHANGED, SysexHolding(backlog, 10)));
  EXPECT_EQ(backlog.Queued(), 0u);
  EXPECT_TRUE(window.Drain().empty());

  for (std::size_t i = 0; i < platform::kPostedMessageLimit; ++i) {
    ASSERT_TRUE(PostNotification(window.handle(), platform::WM_APP + 100));
  }
  EXPECT_FALSE(PostMidiEvent(window.handle(), WM_MIDI_FROM_PORT, SysexHolding(backlog, 10)));
  EXPECT_FALSE(PostNotification(window.handle(), WM_USB_STATE_CHANGED));
  EXPECT_EQ(backlog.Queued(), 0u);
  EXPECT_TRUE(window.Drain().empty());
  EXPECT_FALSE(PostMidiEvent(nullptr, WM_MIDI_TO_PORT, SysexHolding(backlog, 10)));
  EXPECT_EQ(backlog.Queued(), 0u);
}

// A flood in one direction fills only that direction's share of the queue:
// the other direction's records still get through, and each share is given
// back as its records are taken.
TEST(Hub, EachDirectionHasItsOwnShareOfTheQueue) {
  TestWindow window;
  for (const std::uint32_t flooded : {WM_MIDI_TO_PORT, WM_MIDI_FROM_PORT}) {
    SCOPED_TRACE(flooded == WM_MIDI_TO_PORT ? "to the port" : "from the port");
    const std::uint32_t other = flooded == WM_MIDI_TO_PORT ? WM_MIDI_FROM_PORT : WM_MIDI_TO_PORT;
    for (std::size_t i = 0; i < kQueueSharePerDirection; ++i) {
      ASSERT_TRUE(PostMidiEvent(window.handle(), flooded, std::make_unique<MidiEvent>())) << i;
    }
    EXPECT_FALSE(PostMidiEvent(window.handle(), flooded, std::make_unique<MidiEvent>()));
    EXPECT_TRUE(PostMidiEvent(window.handle(), other, std::make_unique<MidiEvent>()));
    EXPECT_TRUE(PostNotification(window.handle(), WM_USB_STATE_CHANGED));
    EXPECT_EQ(window.Drain().size(), kQueueSharePerDirection + 1);
    EXPECT_EQ(gQueueShareToPort.Queued() + gQueueShareFromPort.Queued(), 0u);
    EXPECT_TRUE(PostMidiEvent(window.handle(), flooded, std::make_unique<MidiEvent>()));
    window.Drain();
  }
}

static_assert(2 * kQueueSharePerDirection < platform::kPostedMessageLimit);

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
  // Runs even when an expectation failed, so a raised level cannot leak into later tests.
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

// Debug includes info, and an unknown word behaves like an unset variable. The row names become
// test names, so they must be plain alphanumeric words.
INSTANTIATE_TEST_SUITE_P(Settings, LogLevelTest,
                         testing::Values(LevelRow{"Unset", nullptr, false, false}, LevelRow{"Empty", "", false, false},
                                         LevelRow{"Info", "info", true, false}, LevelRow{"Debug", "debug", true, true},
                                         LevelRow{"Unknown", "verbose", false, false}),
                         [](const testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Records are made on one thread and destroyed on another, as the bus and
// network threads hand them to the window thread.
TEST(MidiEventPool, RecordsMadeHereAndFreedThereStartCleanAndStayIntact) {
  constexpr int kRecords = 20000;
  std::vector<std::unique_ptr<MidiEvent>> batch;
  for (int round = 0; round < 4; ++round) {
    // A new thread each round, so records freed by this thread in one round can be reused by a
    // different thread in the next.
    std::thread maker([&] {
      for (int i = 0; i < kRecords / 4; ++i) {
        auto event = std::make_unique<MidiEvent>();
        EXPECT_EQ(event->message, 0u);  // a reused record starts clean
        EXPECT_FALSE(event->isSysex);
        EXPECT_TRUE(event->sysex.empty());
        event->message = static_cast<std::uint32_t>(i);
        // Every seventh record gets sysex text, so a reused one that kept its old contents would
        // fail the checks above in a later round.
        event->isSysex = (i % 7) == 0;
        if (event->isSysex) event->sysex.assign(40, 'F');
        batch.push_back(std::move(event));
      }
    });
    // Joining comes before reading, which is why `batch` needs no lock.
    maker.join();
    for (int i = 0; i < kRecords / 4; ++i) {
      ASSERT_EQ(batch[static_cast<std::size_t>(i)]->message, static_cast<std::uint32_t>(i));
    }
    batch.clear();  // freed on this thread, into the pool the next maker draws on
  }
}

// Many makers and freers at once: every record arrives whole, exactly once.
TEST(MidiEventPool, ConcurrentMakersAndFreersNeverShareARecord) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::mutex mutex;
  std::vector<std::unique_ptr<MidiEvent>> handed;
  std::atomic<int> makersDone{0};
  std::atomic<std::int64_t> checksum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto event = std::make_unique<MidiEvent>();
        // Numbers the records 0 to 79999 without repeats, so a lost or doubled nonzero record
        // changes the sum.
        event->message = static_cast<std::uint32_t>(t * kEach + i);
        // Locked after the record is made, so that creation really runs in parallel; the freers
        // likewise destroy theirs outside the lock.
        std::lock_guard lock(mutex);
        handed.push_back(std::move(event));
      }
      makersDone.fetch_add(1);
    });
    threads.emplace_back([&] {
      for (;;) {
        std::vector<std::unique_ptr<MidiEvent>> mine;
        {
          std::lock_guard lock(mutex);
          mine.swap(handed);
        }
        for (auto& event : mine) checksum.fetch_add(static_cast<std::int64_t>(event->message));
        mine.clear();
        // The order matters: makers push before they count themselves done, so once all four are
        // counted, an empty list stays empty. Looking at the list first could miss a record pushed
        // in between.
        if (makersDone.load() == kThreads) {
          std::lock_guard lock(mutex);
          if (handed.empty()) return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 80000 * 79999 / 2 is 3199960000, too large for a signed 32-bit integer.
  const std::int64_t n = static_cast<std::int64_t>(kThreads) * kEach;
  EXPECT_EQ(checksum.load(), n * (n - 1) / 2);
}

}  // namespace

namespace {

// The network-to-port threads are raised unless the setting says off; a
// value that is neither counts as on and is named as not understood.
TEST(MidiThreadsSetting, OnUnlessOff) {
  struct Row {
    const char* setting;
    bool raised;
    bool understood;
  };
  const Row rows[] = {{nullptr, true, true}, {"", true, true},       {"on", true, true},  {"OFF", false, true},
                      {"0", false, true},    {"false", false, true}, {"yes", true, true}, {"later", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting ? row.setting : "(unset)");
    bool understood = !row.understood;
    EXPECT_EQ(MidiThreadsRaised(row.setting, understood), row.raised);
    EXPECT_EQ(understood, row.understood);
  }
}

}  // namespace
