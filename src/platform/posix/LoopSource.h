// What the window thread's loop waits on besides its queue on POSIX systems:
// a descriptor, a deadline or both (a bus connection, say). Every call of a
// source is made on the thread whose loop it joined.
#pragma once

#include <poll.h>

namespace platform {

class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Before each wait: the descriptor and events to wait for (fd -1: none)
  // and the time-out in milliseconds from now (-1: none, 0: due now).
  virtual void Prepare(pollfd& fd, int& timeoutMs) = 0;
  // The descriptor reported `revents`, or the time-out passed (revents 0).
  virtual void Dispatch(short revents) = 0;
};

// Joins or leaves the calling thread's loop. A source may leave while any
// source is being dispatched; it is not called again.
void AddLoopSource(LoopSource& source);
void RemoveLoopSource(LoopSource& source);

// Posted messages handed out in a row before the sources are looked at
// again, so that a flood of posts cannot starve them.
constexpr int kPostedMessagesPerSourceCheck = 64;

}  // namespace platform
