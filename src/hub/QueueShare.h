// Each direction's share of the window queue. The queue holds
// platform::kPostedMessageLimit messages for both directions together, so
// without a share of its own a flood from the network (or from the port)
// would fill it and take the other direction's MIDI down with it. A record
// takes its place when it is posted and gives it back when it is destroyed:
// handled, dropped, or a post that failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "platform/MessageWindow.h"

// Records of one direction that may wait at once; the rest of the queue is
// left to the window's own messages (tray, menu, USB state).
constexpr std::size_t kQueueSharePerDirection = platform::kPostedMessageLimit * 2 / 5;

class QueueShare {
 public:
  bool TryTake() {
    std::size_t waiting = waiting_.load(std::memory_order_relaxed);
    do {
      if (waiting >= kQueueSharePerDirection) return false;
    } while (!waiting_.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> waiting_{0};
};

inline QueueShare gQueueShareToPort;
inline QueueShare gQueueShareFromPort;

// A place taken in a share, given back when the holder is destroyed.
// Move-only: the place is given back once, by whoever holds it last.
class QueuePlace {
 public:
  QueuePlace() = default;
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  QueuePlace(QueuePlace&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
  QueuePlace& operator=(QueuePlace&& other) noexcept {
    if (this != &other) {
      Reset();
      share_ = std::exchange(other.share_, nullptr);
    }
    return *this;
  }
  ~QueuePlace() { Reset(); }

  // An empty place when the share is used up.
  static QueuePlace TryTake(QueueShare& share) {
    QueuePlace place;
    if (share.TryTake()) place.share_ = &share;
    return place;
  }
  explicit operator bool() const { return share_ != nullptr; }

  void Reset() {
    if (share_) share_->Give();
    share_ = nullptr;
  }

 private:
  QueueShare* share_ = nullptr;
};
