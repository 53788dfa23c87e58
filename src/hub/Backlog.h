// A bounded count of what waits for the window thread, and the room a
// record takes in it: given back when the holder is destroyed, so every
// path that ends a record (handled, dropped, a failed post) returns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

class Backlog {
 public:
  explicit constexpr Backlog(std::size_t limit) : limit_(limit) {}

  bool TryReserve(std::size_t units) {
    std::size_t queued = queued_.load(std::memory_order_relaxed);
    do {
      if (units > limit_ - queued) return false;
    } while (!queued_.compare_exchange_weak(queued, queued + units, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t units) { queued_.fetch_sub(units, std::memory_order_relaxed); }
  std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> queued_{0};
};

// Move-only: the room is given back once, by whoever holds it last.
class BacklogReservation {
 public:
  BacklogReservation() = default;
  BacklogReservation(const BacklogReservation&) = delete;
  BacklogReservation& operator=(const BacklogReservation&) = delete;
  BacklogReservation(BacklogReservation&& other) noexcept
      : backlog_(std::exchange(other.backlog_, nullptr)), units_(std::exchange(other.units_, 0)) {}
  BacklogReservation& operator=(BacklogReservation&& other) noexcept {
    if (this != &other) {
      Reset();
      backlog_ = std::exchange(other.backlog_, nullptr);
      units_ = std::exchange(other.units_, 0);
    }
    return *this;
  }
  ~BacklogReservation() { Reset(); }

  // An empty reservation when the backlog has no room for `units`.
  static BacklogReservation TryTake(Backlog& backlog, std::size_t units) {
    BacklogReservation reservation;
    if (backlog.TryReserve(units)) {
      reservation.backlog_ = &backlog;
      reservation.units_ = units;
    }
    return reservation;
  }
  explicit operator bool() const { return backlog_ != nullptr; }

  void Reset() {
    if (backlog_) backlog_->Release(units_);
    backlog_ = nullptr;
    units_ = 0;
  }

 private:
  Backlog* backlog_ = nullptr;
  std::size_t units_ = 0;
};
