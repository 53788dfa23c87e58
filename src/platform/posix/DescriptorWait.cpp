#include "platform/DescriptorWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {

DescriptorWait::DescriptorWait() : wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeUp_ < 0) throw std::runtime_error(std::string("unable to create wake-up event: ") + std::strerror(errno));
}

DescriptorWait::~DescriptorWait() { ::close(wakeUp_); }

DescriptorWait::Result DescriptorWait::Wait(bool watch, NativeSocket socket, int timeoutMs) {
  pollfd waits[2] = {{wakeUp_, POLLIN, 0}, {watch ? socket : -1, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = ::poll(waits, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Result::Failed;
    }
    // The wake-up is never read, so it stays signalled for every later wait.
    if (waits[0].revents != 0) return Result::Woken;
    if (waits[1].revents & POLLIN) return Result::Readable;
    // Hang-up or error without data: the library finds out when it reads.
    if (waits[1].revents != 0) return Result::Readable;
    if (ready == 0) return Result::TimedOut;
  }
}

void DescriptorWait::Wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(wakeUp_, &one, sizeof one);
}

}  // namespace platform
