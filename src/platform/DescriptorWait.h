// Waiting on a socket that another library owns (the DNS-SD client's
// connection to its daemon), with a time-out and a wake-up from another
// thread, so a loop that waits on it stops at once when asked.
#pragma once

#include <cstdint>

namespace platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

class DescriptorWait {
 public:
  enum class Result { Readable, TimedOut, Woken, Failed };

  // Throws std::runtime_error when the wake-up cannot be made.
  DescriptorWait();
  ~DescriptorWait();
  DescriptorWait(const DescriptorWait&) = delete;
  DescriptorWait& operator=(const DescriptorWait&) = delete;

  // Waits until `socket` has something to read (with `watch` false, only
  // the time-out and the wake-up count), `timeoutMs` have passed (negative:
  // no time-out) or Wake has been called. Once woken, every later wait
  // returns Woken at once.
  Result Wait(bool watch, NativeSocket socket, int timeoutMs);

  // From any thread.
  void Wake();

 private:
  NativeSocket wakeUp_ = static_cast<NativeSocket>(-1);
};

}  // namespace platform
