#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using platform::ArrivalTime;

// The kernel stamps datagrams on the wall clock; the bridge keeps time on
// the monotonic clock. Only the age crosses from one to the other.
TEST(ArrivalFromWallStamp, TheAgeOnTheWallClockCountedBackOnTheMonotonicOne) {
  const ArrivalTime monotonicNow{1000s};
  struct Row {
    const char* name;
    std::chrono::nanoseconds stamp, wallNow;
    ArrivalTime arrival;
  };
  // Wall-clock times are seconds since 1970, far from the monotonic clock's.
  const std::chrono::nanoseconds wall = 1'800'000'000s;
  const Row rows[] = {
      {"just arrived", wall, wall, monotonicNow},
      {"1.5 ms ago", wall - 1500us, wall, monotonicNow - 1500us},
      {"a second ago", wall - 1s, wall, monotonicNow - 1s},
      {"ahead: the wall clock was set back", wall + 2s, wall, monotonicNow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::ArrivalFromWallStamp(row.stamp, row.wallNow, monotonicNow), row.arrival);
  }
}

TEST(AgeMicroseconds, WholeMicrosecondsEitherWay) {
  const ArrivalTime now{5s};
  EXPECT_EQ(platform::AgeMicroseconds(now, now), 0);
  EXPECT_EQ(platform::AgeMicroseconds(now - 2500us, now), 2500);
  EXPECT_EQ(platform::AgeMicroseconds(now - 1999ns, now), 1);
  EXPECT_EQ(platform::AgeMicroseconds(now + 3ms, now), -3000);
  EXPECT_EQ(platform::AgeMicroseconds(now - 3600s, now), std::int64_t{3'600'000'000});
}

}  // namespace
