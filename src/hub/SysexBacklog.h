#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// System-exclusive bytes from the network that wait for the port. The port
// takes one long message per period, far less than a network can send, so
// without a bound a flood of "/sysex" would pile up in the window queue
// (10 000 messages of up to 32 000 bytes each). What does not fit is dropped
// at arrival; the room goes back when the record that holds it is destroyed.
// The bound counts the bytes the port will be given: 2 MiB, the 4 MiB of text
// (two characters a byte) that arrive for them, so the same messages fit.
class SysexBacklog {
 public:
  static constexpr std::size_t kLimit = 2 * 1024 * 1024;

  bool TryReserve(std::size_t bytes) {
    std::size_t queued = queued_.load(std::memory_order_relaxed);
    do {
      if (bytes > kLimit - queued) return false;
    } while (!queued_.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t bytes) { queued_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> queued_{0};
};

inline SysexBacklog gSysexBacklogToPort;

// Room taken in a backlog, given back when the holder is destroyed, so
// every path that ends a record (written, dropped, a failed post) returns it.
// Move-only: the room is given back once, by whoever holds it last.
class SysexReservation {
 public:
  SysexReservation() = default;
  SysexReservation(const SysexReservation&) = delete;
  SysexReservation& operator=(const SysexReservation&) = delete;
  SysexReservation(SysexReservation&& other) noexcept
      : backlog_(std::exchange(other.backlog_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  SysexReservation& operator=(SysexReservation&& other) noexcept {
    if (this != &other) {
      Reset();
      backlog_ = std::exchange(other.backlog_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~SysexReservation() { Reset(); }

  // An empty reservation when the backlog has no room for `bytes`.
  static SysexReservation TryTake(SysexBacklog& backlog, std::size_t bytes) {
    SysexReservation reservation;
    if (backlog.TryReserve(bytes)) {
      reservation.backlog_ = &backlog;
      reservation.bytes_ = bytes;
    }
    return reservation;
  }
  explicit operator bool() const { return backlog_ != nullptr; }

  void Reset() {
    if (backlog_) backlog_->Release(bytes_);
    backlog_ = nullptr;
    bytes_ = 0;
  }

 private:
  SysexBacklog* backlog_ = nullptr;
  std::size_t bytes_ = 0;
};
