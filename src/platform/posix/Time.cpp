/*
 * Puts the calling thread to sleep and reads the system clock as a tick count.
 */
#include "platform/Time.h"

#include <chrono>
#include <thread>

namespace platform {

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::int64_t WallClockTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // One second gives 10,000,000 ticks of 100 ns.
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
