#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

void Pause(int milliseconds);

using MonotonicClock = std::chrono::steady_clock;

// 100-nanosecond ticks since 1970-01-01 00:00:00 UTC, from the wall clock.
std::int64_t WallClockTicks();

}  // namespace platform
