#include "platform/Time.h"

#include <sched.h>

#include <chrono>
#include <thread>

namespace platform {

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool RaiseCurrentThreadAboveNormal() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // Reset on fork: the threads and processes it starts do not inherit it.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0;
}

std::int64_t WallClockTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // One second gives 10,000,000 ticks of 100 ns.
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
