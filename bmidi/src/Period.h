// Where a queued message goes in a period of "out", and how much one period
// carries. Pure arithmetic, so the process callback stays free of surprises
// and the rules can be tested without a server.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace bmidi {

// The current period as the server's clock sees it: its first frame, the
// microseconds at which it and the next one begin, and its length.
struct PeriodClock {
  std::uint32_t firstFrame = 0;
  std::uint64_t startUsecs = 0;
  std::uint64_t nextUsecs = 0;
  std::uint32_t frames = 0;
};

// The JACK frame time of a moment given in the server's microseconds, from
// the current period's clock (the frame counter is 32 bits and wraps).
inline std::uint32_t FrameAt(const PeriodClock& clock, std::uint64_t usecs) {
  const auto span = static_cast<std::int64_t>(clock.nextUsecs - clock.startUsecs);
  if (span <= 0) return clock.firstFrame;
  const auto since = static_cast<std::int64_t>(usecs - clock.startUsecs);
  const double frames = std::nearbyint(static_cast<double>(since) * clock.frames / static_cast<double>(span));
  // Far outside any period the placement rules treat it alike; clamping keeps
  // the conversion defined.
  constexpr double kFar = 1u << 30;
  const double bounded = frames < -kFar ? -kFar : (frames > kFar ? kFar : frames);
  return clock.firstFrame + static_cast<std::uint32_t>(static_cast<std::int64_t>(bounded));
}

struct Placement {
  enum class When {
    OnTime,      // at its own frame (or just after the event before it)
    Late,        // due before this period: at once
    Jumped,      // claims to be due beyond the next period: at once
    NextPeriod,  // due in the next period: keep it, and all behind it
  };
  When when;
  std::uint32_t offset;  // the frame of this period to write it at, unless NextPeriod
};

// A message handed over at frame `handedOver` is due `periods` periods
// later (one unless the user asked for more room). Due in this period: at its
// frame, never before `earliest` (the frame of the event written last, so the
// stream keeps its order). Due before this period (a late hand-over, an
// xrun): now. Due in a later period: later. Due further ahead than it can
// be, which only a clock that jumped can claim: now, since holding it could
// hold the stream for long.
constexpr Placement Place(std::uint32_t handedOver, std::uint32_t periodFirstFrame, std::uint32_t frames,
                          std::uint32_t earliest, std::uint32_t periods = 1) {
  using When = Placement::When;
  const std::int64_t delay = std::int64_t{frames} * periods;
  // Differences of the wrapping 32-bit counter, read as signed.
  const auto due = static_cast<std::int64_t>(static_cast<std::int32_t>(handedOver - periodFirstFrame)) + delay;
  if (due < 0) return {When::Late, earliest};
  if (due >= delay + frames) return {When::Jumped, earliest};
  if (due >= frames) return {When::NextPeriod, 0};
  const auto offset = static_cast<std::uint32_t>(due);
  return {When::OnTime, offset < earliest ? earliest : offset};
}

// The server's microseconds (jack_get_time) at which a message arrived that
// is `ageMicroseconds` old at `now`. A negative age lies ahead; the placement
// rules decide what that means. Bounded, so no age wraps the clock.
constexpr std::uint64_t MomentOf(std::uint64_t now, std::int64_t ageMicroseconds) {
  constexpr std::int64_t kFarAhead = 1'000'000'000;  // microseconds
  if (ageMicroseconds >= 0) {
    const auto age = static_cast<std::uint64_t>(ageMicroseconds);
    return age > now ? 0 : now - age;
  }
  return now + static_cast<std::uint64_t>(ageMicroseconds < -kFarAhead ? kFarAhead : -ageMicroseconds);
}

// BMIDI_LATENCY_PERIODS: how many periods after its moment a timed message
// leaves, 1 (unset or not understood) to kMaxLatencyPeriods.
constexpr std::uint32_t kMaxLatencyPeriods = 8;
inline std::uint32_t LatencyPeriodsFrom(const char* setting) {
  if (setting == nullptr || setting[0] < '1' || setting[0] > '0' + static_cast<int>(kMaxLatencyPeriods) ||
      setting[1] != '\0')
    return 1;
  return static_cast<std::uint32_t>(setting[0] - '0');
}

// What one period of "out" still takes. PipeWire's JACK layer turns a period
// into a control sequence of 32 768 bytes at 16 bytes per event plus its data
// in steps of 8, and a period that does not fit arrives empty; its
// jack_midi_max_event_size counts only its own, roomier buffer. jackd's own
// accounting is exact, so there no budget of ours is needed.
class PeriodBudget {
 public:
  static constexpr std::size_t kSequenceBytes = 32768 - 16;
  static constexpr std::size_t Cost(std::size_t size) { return 16 + ((size + 7) & ~std::size_t{7}); }
  // The largest message an empty period takes.
  static constexpr std::size_t kLargestMessage = kSequenceBytes - 16;

  static constexpr PeriodBudget ForPipeWire() { return PeriodBudget(kSequenceBytes); }
  static constexpr PeriodBudget Unlimited() { return PeriodBudget(static_cast<std::size_t>(-1)); }

  constexpr bool limited() const { return left_ != static_cast<std::size_t>(-1); }
  constexpr bool Fits(std::size_t size) const { return !limited() || Cost(size) <= left_; }
  constexpr void Take(std::size_t size) {
    if (limited()) left_ -= Cost(size);
  }

 private:
  explicit constexpr PeriodBudget(std::size_t left) : left_(left) {}
  std::size_t left_;
};

}  // namespace bmidi
