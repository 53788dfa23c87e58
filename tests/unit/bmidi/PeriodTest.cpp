/*
 * Checks how a MIDI message's time becomes a frame offset inside a process period, how much data
 * one period can carry, and how the latency setting is read. Place is first tested alone on plain
 * frame numbers, then on frames from FrameAt, and at last on moments that MomentOf made and
 * FrameAt converted. Frame numbers are 32-bit and wrap round to zero, so several cases put the
 * stamp and the period on opposite sides of the wrap. The tables hold one case a row and share
 * kFirst, kStart and kClock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "Period.h"

namespace {

using bmidi::FrameAt;
using bmidi::PeriodBudget;
using bmidi::PeriodClock;
using bmidi::Place;
using When = bmidi::Placement::When;

// Turns the verdict into words, so that a failed comparison prints "late" rather than a bare
// number. The switch has no default, which lets a compiler warn when an enumerator is added
// without a name here.
const char* Name(When when) {
  switch (when) {
    case When::OnTime:
      return "on time";
    case When::Late:
      return "late";
    case When::Jumped:
      return "jumped";
    case When::NextPeriod:
      return "next period";
  }
  return "?";
}

struct PlaceCase {
  const char* name;
  std::uint32_t handedOver;
  std::uint32_t periodFirstFrame;
  std::uint32_t frames;
  // Lowest offset still allowed in this period: the offset given to the event written before, or 0
  // for the first one.
  std::uint32_t earliest;
  When when;
  std::uint32_t offset;  // unless NextPeriod
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlaceCase. Without it a failure would show the raw bytes of the row.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// Far enough from zero that even kFirst - 50000 does not wrap, so only the rows with hexadecimal
// frames exercise the wrap.
constexpr std::uint32_t kFirst = 96000;

// With one period of latency, a stamp from first - frames up to first - 1 is on time, and its
// offset is its distance from first - frames: for kFirst - 100 and 256 frames that is 256 - 100 =
// 156. Older stamps are late, stamps inside this period wait, and stamps at first + frames or
// beyond have jumped. Late and jumped ones go to the earliest offset, and an on-time offset below
// it is raised to it. The window uses this period's length, so after shrinking to 256 frames a
// stamp 900 frames old is late.
const PlaceCase kPlaceCases[] = {
    {"handed over mid-period lands one period later", kFirst - 100, kFirst, 256, 0, When::OnTime, 156},
    {"handed over at the last period's first frame", kFirst - 256, kFirst, 256, 0, When::OnTime, 0},
    {"handed over at the last period's last frame", kFirst - 1, kFirst, 256, 0, When::OnTime, 255},
    {"never before the event written before it", kFirst - 200, kFirst, 256, 100, When::OnTime, 100},
    {"one frame too old goes at once", kFirst - 257, kFirst, 256, 0, When::Late, 0},
    {"an old stamp after an xrun goes at once", kFirst - 50000, kFirst, 256, 0, When::Late, 0},
    {"a late one keeps the stream's order", kFirst - 300, kFirst, 256, 120, When::Late, 120},
    {"handed over in this period waits", kFirst, kFirst, 256, 0, When::NextPeriod, 0},
    {"handed over at this period's last frame waits", kFirst + 255, kFirst, 256, 0, When::NextPeriod, 0},
    {"a clock that jumped a period ahead: at once", kFirst + 256, kFirst, 256, 0, When::Jumped, 0},
    {"a clock far ahead keeps the stream's order", kFirst + 100000, kFirst, 256, 30, When::Jumped, 30},
    {"a period across the counter's wrap", 0xFFFFFF00u, 0xFFFFFFF0u, 256, 0, When::OnTime, 16},
    {"a stamp past the wrap, period before it", 0x00000005u, 0xFFFFFFF0u, 256, 0, When::NextPeriod, 0},
    {"a stamp before the wrap, period after it", 0xFFFFFF80u, 0x00000010u, 256, 0, When::OnTime, 112},
    {"a stamp just before the wrap, long late", 0xFFFFF000u, 0x00000010u, 256, 0, When::Late, 0},
    {"periods grew from 256 to 1024 frames", kFirst - 100, kFirst, 1024, 0, When::OnTime, 924},
    {"periods shrank from 1024 to 256 frames", kFirst - 900, kFirst, 256, 0, When::Late, 0},
    {"64-frame periods", kFirst - 10, kFirst, 64, 0, When::OnTime, 54},
};

class PlaceTest : public testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceTest, Rule) {
  const PlaceCase& c = GetParam();
  const bmidi::Placement placement = Place(c.handedOver, c.periodFirstFrame, c.frames, c.earliest);
  EXPECT_STREQ(Name(placement.when), Name(c.when));
  // NextPeriod means nothing is written now, so the offset is not compared. For the other verdicts
  // it must also lie inside the period.
  if (c.when != When::NextPeriod) {
    EXPECT_EQ(placement.offset, c.offset);
    EXPECT_LT(placement.offset, c.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlaceTest, testing::ValuesIn(kPlaceCases));

// Messages handed over at irregular frames, placed period after period as
// the process callback does: each lands one period after its hand-over, in
// order, and one that was late goes at the next period's first frame.
TEST(PlaceStream, KeepsTheSpacingOnePeriodLaterAndTheOrder) {
  // The periods begin at start + 128, start + 256 and so on, and start + 256 is frame 0 after the
  // wrap. The fourth message, from start + 50, is first seen in period 2, whose on-time window
  // opens at start + 128, so it lands at start + 256. The fifth, from start + 130, has offset 2
  // and lands at start + 258, behind it.
  constexpr std::uint32_t kFrames = 128;
  const std::uint32_t start = 0xFFFFFF00u;  // across the counter's wrap
  // Frames of hand-over; the fourth reached the queue only after the next
  // period had begun (a late window thread).
  const std::vector<std::uint32_t> handedOver = {start + 3,  start + 40,  start + 41,
                                                 start + 50, start + 130, start + 200};
  const std::vector<std::uint32_t> readyInPeriod = {1, 1, 1, 2, 2, 2};  // the first period that sees each
  std::vector<std::uint32_t> landed;
  std::size_t next = 0;
  for (std::uint32_t period = 1; period < 5 && next < handedOver.size(); ++period) {
    const std::uint32_t first = start + period * kFrames;
    // Offsets count from the period's own first frame, so the lower bound starts again at 0 in
    // each period.
    std::uint32_t earliest = 0;
    while (next < handedOver.size() && readyInPeriod[next] <= period) {
      const bmidi::Placement placement = Place(handedOver[next], first, kFrames, earliest);
      // A message that must wait stays at the head, and the ones behind it wait too; skipping it
      // would break the order.
      if (placement.when == When::NextPeriod) break;
      landed.push_back(first + placement.offset);
      // The next message may share this frame but not precede it.
      earliest = placement.offset;
      ++next;
    }
  }
  const std::vector<std::uint32_t> expected = {start + 131, start + 168, start + 169,
                                               start + 256, start + 258, start + 328};
  EXPECT_EQ(landed, expected);
}

struct FrameAtCase {
  const char* name;
  PeriodClock clock;
  std::uint64_t usecs;
  std::uint32_t frame;
};

void PrintTo(const FrameAtCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kStart = 1'000'000'000;
// In order: the period's first frame, its start and the next period's start in microseconds, and
// its length in frames. 256 frames at 48 kHz last 5333.3 microseconds, cut here to 5333.
constexpr PeriodClock kClock{48000, kStart, kStart + 5333, 256};

// The frame is the first frame plus the elapsed time scaled by 256 / 5333. For 2666 microseconds
// that gives 127.98, which must round to 128 where cutting would give 127. Times before the start
// count backwards. In the last row both starts are equal, so there is no length to divide by and
// the first frame comes back unchanged.
const FrameAtCase kFrameAtCases[] = {
    {"the period's start", kClock, kStart, 48000},
    {"the period before", kClock, kStart - 5333, 48000 - 256},
    {"half a period in, rounded", kClock, kStart + 2666, 48000 + 128},
    {"the next period's start", kClock, kStart + 5333, 48000 + 256},
    {"across the counter's wrap", {0xFFFFFF00u, kStart, kStart + 5333, 256}, kStart + 5333, 0},
    {"a clock that has not run yet", {7, kStart, kStart, 256}, kStart + 999, 7},
};

class FrameAtTest : public testing::TestWithParam<FrameAtCase> {};

TEST_P(FrameAtTest, Conversion) { EXPECT_EQ(FrameAt(GetParam().clock, GetParam().usecs), GetParam().frame); }

INSTANTIATE_TEST_SUITE_P(Rows, FrameAtTest, testing::ValuesIn(kFrameAtCases));

// Hours-old stamps must not wrap round into looking current.
TEST(FrameAtFar, HoursAgoIsStillLate) {
  // Ten hours are about 1.73 billion frames, but twenty are about 3.46 billion, more than half the
  // 32-bit range: reduced to 32 bits, that distance would look like a stamp ahead of the period.
  const std::uint64_t tenHours = 36'000'000'000ull;
  for (const std::uint64_t ago : {tenHours, 2 * tenHours, 5 * tenHours}) {
    // kStart is only 1000 seconds, so this subtraction passes below zero and wraps in 64 bits. The
    // difference from kStart still comes out as minus ago when read as signed.
    const std::uint32_t frame = FrameAt(kClock, kStart - ago);
    EXPECT_EQ(Place(frame, kClock.firstFrame, kClock.frames, 0).when, When::Late) << ago;
  }
}

// A message costs more than its own bytes: 1364 notes are only 4092 bytes, yet a single message of
// 32000 bytes fits the same budget. Fits only asks, and Take does the charging, so each loop calls
// them in pairs. The last two checks fix kLargestMessage as the exact limit for a fresh budget.
TEST(PeriodBudget, WhatOnePeriodOfPipeWireCarries) {
  PeriodBudget budget = PeriodBudget::ForPipeWire();
  int notes = 0;
  while (budget.Fits(3)) {
    budget.Take(3);
    ++notes;
  }
  EXPECT_EQ(notes, 1364);

  PeriodBudget afterSysex = PeriodBudget::ForPipeWire();
  ASSERT_TRUE(afterSysex.Fits(32000));
  afterSysex.Take(32000);
  notes = 0;
  while (afterSysex.Fits(3)) {
    afterSysex.Take(3);
    ++notes;
  }
  EXPECT_EQ(notes, 30);

  EXPECT_TRUE(PeriodBudget::ForPipeWire().Fits(PeriodBudget::kLargestMessage));
  EXPECT_FALSE(PeriodBudget::ForPipeWire().Fits(PeriodBudget::kLargestMessage + 1));
}

TEST(PeriodBudget, UnlimitedLeavesItToTheServer) {
  PeriodBudget budget = PeriodBudget::Unlimited();
  // Takes far more than the 1364 notes a PipeWire period holds, without asking Fits first.
  for (int i = 0; i < 5000; ++i) budget.Take(3);
  EXPECT_TRUE(budget.Fits(32000));
  EXPECT_FALSE(budget.limited());
}

// With room for more than one period the same rules hold, that many periods
// after the moment.
TEST(PlaceLater, TwoAndFourPeriodsAfterTheMoment) {
  struct Row {
    const char* name;
    std::uint32_t periods;
    std::uint32_t handedOver;
    When when;
    std::uint32_t offset;
  };
  // With two periods the on-time window is the 256 frames from kFirst - 512. kFirst - 356 is 156
  // into it, kFirst - 513 is one frame too old, and kFirst - 100 is already past it and waits.
  const Row rows[] = {
      {"two periods: mid-period two periods ago", 2, kFirst - 256 - 100, When::OnTime, 156},
      {"two periods: one period ago waits", 2, kFirst - 100, When::NextPeriod, 0},
      {"two periods: in this period waits", 2, kFirst + 10, When::NextPeriod, 0},
      {"two periods: older goes at once", 2, kFirst - 513, When::Late, 0},
      {"two periods: a period ahead has jumped", 2, kFirst + 256, When::Jumped, 0},
      {"four periods: four periods ago", 4, kFirst - 1024, When::OnTime, 0},
      // This period begins at frame 0x10, past the wrap; the moment lies before it.
      {"four periods: across the wrap", 4, 0xFFFFFD05u, When::OnTime, 0xF5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the wrap row has a stamp this high, and it gets the period at 0x10. Four periods back
    // is 0xFFFFFC10, and 0xFFFFFD05 lies 0xF5 after that.
    const std::uint32_t first = row.handedOver >= 0xF0000000u ? 0x10u : kFirst;
    const bmidi::Placement placement = Place(row.handedOver, first, 256, 0, row.periods);
    EXPECT_STREQ(Name(placement.when), Name(row.when));
    if (row.when != When::NextPeriod) {
      EXPECT_EQ(placement.offset, row.offset);
    }
  }
}

// An age handed over with a message becomes its moment on the server's
// clock; the moment becomes a frame by the period's clock; the frame is
// placed. Across the frame counter's wrap, with every kind of age.
TEST(StampConversion, AgeToMomentToFrameToPlace) {
  using bmidi::MomentOf;
  // 256 frames at 48 kHz: 5333 microseconds a period; the period that
  // begins now started at kStart, at a frame just past the wrap.
  constexpr PeriodClock clock{0x00000040u, kStart, kStart + 5333, 256};
  struct Row {
    const char* name;
    std::uint64_t now;       // jack_get_time when the message was handed over
    std::int64_t ageMicros;  // how old it was then
    When when;
    std::uint32_t offset;
  };
  // The moment is now minus the age. 2000 microseconds before kStart are 96 frames, so the offset
  // is 256 - 96 = 160; three rows reach that same moment with ages of 0, 1000 and -1000. In "an
  // hour old" and "older than the clock" the age exceeds now, and the result must still be late
  // rather than wrap into the future. INT64_MIN has no positive counterpart in 64 bits, so it
  // cannot simply be negated.
  const Row rows[] = {
      {"handed over at once, last period", kStart - 2000, 0, When::OnTime, 160},
      {"a millisecond old, last period", kStart - 1000, 1000, When::OnTime, 160},
      {"old enough to be due already", kStart - 1000, 5000, When::Late, 0},
      {"arrived in this period", kStart + 4000, 1000, When::NextPeriod, 0},
      {"an hour old", kStart, 3'600'000'000, When::Late, 0},
      {"older than the clock", 500, 1'000'000, When::Late, 0},
      {"a moment ahead, within the period", kStart - 3000, -1000, When::OnTime, 160},
      {"far ahead: the clock jumped", kStart, -60'000'000, When::Jumped, 0},
      {"the farthest age there is", kStart, INT64_MIN, When::Jumped, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t moment = MomentOf(row.now, row.ageMicros);
    const bmidi::Placement placement = Place(FrameAt(clock, moment), clock.firstFrame, clock.frames, 0);
    EXPECT_STREQ(Name(placement.when), Name(row.when));
    if (row.when != When::NextPeriod) {
      EXPECT_EQ(placement.offset, row.offset);
    }
  }
}

// One digit from 1 to 8 is taken, and anything else gives 1. "22" shows that the whole text has to
// match, not just its first digit.
TEST(LatencyPeriods, Setting) {
  EXPECT_EQ(bmidi::LatencyPeriodsFrom(nullptr), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom(""), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("1"), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("2"), 2u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("8"), 8u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("9"), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("0"), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("22"), 1u);
  EXPECT_EQ(bmidi::LatencyPeriodsFrom("two"), 1u);
}

}  // namespace
