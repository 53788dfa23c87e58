#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "hub/Log.h"
#include "hub/MidiEvent.h"
#include "hub/WindowMessages.h"

namespace {

std::unique_ptr<MidiEvent> SysexHolding(SysexBacklog& backlog, std::size_t bytes) {
  auto event = std::make_unique<MidiEvent>();
  event->isSysex = true;
  event->sysex.assign(bytes, 'A');
  event->reservation = SysexReservation::TryTake(backlog, bytes);
  return event;
}

bool FailingPost(platform::WindowHandle, std::uint32_t, std::unique_ptr<MidiEvent>) { return false; }

// Every way a record ends gives its room back exactly once.
TEST(SysexReservation, RoomGoesBackWhenTheRecordEnds) {
  SysexBacklog backlog;
  auto event = SysexHolding(backlog, 100);
  ASSERT_TRUE(event->reservation);
  EXPECT_EQ(backlog.Queued(), 100u);

  MidiEvent copy = *event;  // a copy holds nothing
  EXPECT_FALSE(copy.reservation);

  auto moved = std::make_unique<MidiEvent>(std::move(*event));
  event.reset();
  EXPECT_EQ(backlog.Queued(), 100u);  // moved, not released

  MidiEventPost post = &FailingPost;
  EXPECT_FALSE(post(nullptr, WM_MIDI_TO_PORT, std::move(moved)));
  EXPECT_EQ(backlog.Queued(), 0u);  // a failed post destroys the record
}

TEST(SysexReservation, NothingIsTakenWithoutRoom) {
  SysexBacklog backlog;
  auto big = SysexHolding(backlog, SysexBacklog::kLimit);
  auto more = SysexHolding(backlog, 1);
  EXPECT_FALSE(more->reservation);
  EXPECT_EQ(backlog.Queued(), SysexBacklog::kLimit);
  big.reset();
  EXPECT_EQ(backlog.Queued(), 0u);
  more->reservation = SysexReservation::TryTake(backlog, 1);
  EXPECT_TRUE(more->reservation);
}

TEST(Log, DegradedConditionsAreToldOnceAndInfoOnlyWhenAskedFor) {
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

}  // namespace
