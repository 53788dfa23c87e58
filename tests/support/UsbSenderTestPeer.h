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
    auto lock = sender.worker_.Lock();
    return sender.queue_.size();
  }
  static std::uint64_t QueuedBytes(UsbSender& sender) {
    auto lock = sender.worker_.Lock();
    return sender.queuedBytes_;
  }
  // The worker has frames out of the queue that it has not finished with.
  static bool Writing(UsbSender& sender) {
    auto lock = sender.worker_.Lock();
    return sender.sending_;
  }
  // While the returned lock is held, nothing can queue on the sender.
  static std::unique_lock<std::mutex> Hold(UsbSender& sender) { return sender.worker_.Lock(); }
};
