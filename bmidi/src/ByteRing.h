// A lock-free ring of bytes for exactly one producer thread and one consumer
// thread. Neither side allocates, locks or waits; the atomics carry the
// ordering, so the bytes written before a publish are visible to the reader
// that sees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace bmidi {

class ByteRing {
 public:
  // `capacity` must be a power of two. Allocates, so not for realtime use.
  explicit ByteRing(std::size_t capacity)
      : bytes_(new (std::nothrow) std::uint8_t[capacity]), capacity_(bytes_ ? capacity : 0) {}

  bool valid() const { return capacity_ != 0; }
  std::size_t capacity() const { return capacity_; }

  // Producer side.
  std::size_t WriteSpace() const {
    return capacity_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }
  // Copies both parts and publishes them together, or nothing when they do not fit.
  bool Write(const void* first, std::size_t firstCount, const void* second = nullptr, std::size_t secondCount = 0) {
    if (WriteSpace() < firstCount + secondCount) return false;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    CopyIn(head, first, firstCount);
    CopyIn(head + firstCount, second, secondCount);
    head_.store(head + firstCount + secondCount, std::memory_order_release);
    return true;
  }

  // Consumer side.
  std::size_t ReadSpace() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // Copies `count` bytes without consuming them; false when fewer are there.
  bool Peek(void* out, std::size_t count) const {
    if (ReadSpace() < count) return false;
    CopyOut(tail_.load(std::memory_order_relaxed), out, count);
    return true;
  }
  // Consumes up to `count` bytes into `out` (or drops them when `out` is null).
  std::size_t Read(void* out, std::size_t count) {
    const std::size_t available = ReadSpace();
    if (count > available) count = available;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (out) CopyOut(tail, out, count);
    tail_.store(tail + count, std::memory_order_release);
    return count;
  }

 private:
  void CopyIn(std::size_t position, const void* from, std::size_t count) {
    if (count == 0) return;
    const std::size_t offset = position & (capacity_ - 1);
    const std::size_t first = count < capacity_ - offset ? count : capacity_ - offset;
    std::memcpy(bytes_.get() + offset, from, first);
    std::memcpy(bytes_.get(), static_cast<const std::uint8_t*>(from) + first, count - first);
  }
  void CopyOut(std::size_t position, void* to, std::size_t count) const {
    if (count == 0) return;
    const std::size_t offset = position & (capacity_ - 1);
    const std::size_t first = count < capacity_ - offset ? count : capacity_ - offset;
    std::memcpy(to, bytes_.get() + offset, first);
    std::memcpy(static_cast<std::uint8_t*>(to) + first, bytes_.get(), count - first);
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  // Running totals of bytes written and read; only their difference wraps.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace bmidi
