#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

void Pause(int milliseconds);

// Lifts the calling thread above every thread of normal priority, at the
// lowest realtime priority there is (so below a realtime audio server's own
// threads), where the system allows it; false where it does not. Threads it
// starts afterwards run at normal priority.
bool RaiseCurrentThreadAboveNormal();

using MonotonicClock = std::chrono::steady_clock;

// When a message reached the computer, on the monotonic clock; the epoch
// (the default) means nobody took it.
using ArrivalTime = MonotonicClock::time_point;

// The monotonic time of a moment the wall clock stamped (as the kernel stamps
// received datagrams): as old as the stamp is on the wall clock at
// `wallNow`, counted back from `monotonicNow`, both read together. A stamp
// ahead of `wallNow` (the wall clock was set back) counts as now.
constexpr ArrivalTime ArrivalFromWallStamp(std::chrono::nanoseconds wallStamp, std::chrono::nanoseconds wallNow,
                                           ArrivalTime monotonicNow) {
  const auto age = wallNow - wallStamp;
  return age.count() > 0 ? monotonicNow - std::chrono::duration_cast<MonotonicClock::duration>(age) : monotonicNow;
}

// How many whole microseconds old `arrival` is at `now`; negative for a
// moment after `now`.
constexpr std::int64_t AgeMicroseconds(ArrivalTime arrival, ArrivalTime now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - arrival).count();
}

// 100-nanosecond ticks since 1970-01-01 00:00:00 UTC, from the wall clock.
std::int64_t WallClockTicks();

}  // namespace platform
