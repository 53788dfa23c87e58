// Reaches into a UsbSender, each look under the sender's own lock, so that
// tests and benchmarks can see what is queued and hold the sender still.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "usb/UsbSender.h"

class UsbSenderTestPeer {
 public:
  static std::size_t QueuedFrames(UsbSender& sender) {
    std::lock_guard lock(sender.mutex_);
    return sender.queue_.size();
  }
  static std::uint64_t QueuedBytes(UsbSender& sender) {
    std::lock_guard lock(sender.mutex_);
    return sender.queuedBytes_;
  }
  // The worker has frames out of the queue that it has not finished with.
  static bool Writing(UsbSender& sender) {
    std::lock_guard lock(sender.mutex_);
    return sender.sending_;
  }
  // While the returned lock is held, nothing can queue on the sender.
  static std::unique_lock<std::mutex> Hold(UsbSender& sender) { return std::unique_lock(sender.mutex_); }
};
