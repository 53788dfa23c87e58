#include "platform/Time.h"

#include <windows.h>

namespace platform {

// A negative count, cast to DWORD, would sleep for weeks; it becomes 0.
void Pause(int milliseconds) { ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

// Above every thread of normal priority in the process's class, below the
// realtime class that audio threads use; threads it starts run normally.
bool RaiseCurrentThreadAboveNormal() { return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0; }

std::int64_t WallClockTicks() {
  // FILETIME counts the same 100 ns ticks, from 1601-01-01.
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return ticks - kTicksFrom1601To1970;
}

}  // namespace platform
