#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The largest system-exclusive message, F0 and F7 included, passed either way.
constexpr std::size_t kMaxSysexBytes = 32000;

// System-exclusive text from the network that waits for the port. The port
// takes one long message per period, far less than a network can send, so
// without a bound a flood of "/sysex" would pile up in the window queue
// (10 000 messages of up to 64 KB each). What does not fit is dropped at
// arrival; the room goes back when the record that holds it is destroyed.
class SysexBacklog {
 public:
  static constexpr std::size_t kLimit = 4 * 1024 * 1024;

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
class SysexReservation {
 public:
  SysexReservation() = default;
  // A copy of a record is a record of its own that holds no room: only the
  // original gives back what it took.
  SysexReservation(const SysexReservation&) {}
  SysexReservation& operator=(const SysexReservation& other) {
    if (this != &other) Reset();
    return *this;
  }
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

// One MIDI message as it travels through the bridge. Records are made on
// the bus, network and USB threads and destroyed on the window thread, tens
// of thousands a second; their memory is recycled through a bounded pool
// (MidiEvent.cpp) instead of the general heap.
struct MidiEvent {
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  // Status in bits 0-7, first data byte in bits 8-15, second in bits 16-23.
  std::uint32_t message = 0;
  bool isSysex = false;
  // Raw bytes F0 ... F7 when read from the port; hexadecimal text when it
  // came from the network.
  std::string sysex;
  // The backlog room that network system-exclusive text holds until the
  // record is gone.
  SysexReservation reservation;
};

// The pool's fast path, inline because a record is made and destroyed per
// MIDI message: each thread keeps a few free records of its own
// (MidiEvent.cpp has the shared rest, and the checks under AddressSanitizer).
namespace midi_event_pool {

constexpr std::size_t kLocalCapacity = 64;

struct LocalRecords {
  void* blocks[kLocalCapacity];
  std::size_t count;
  bool armed;   // the thread's exit hook, which hands the records on, is set
  bool closed;  // the thread is ending: keep nothing more
};
// Trivial, so it stays usable while the thread's other thread-locals are
// being destroyed.
inline thread_local LocalRecords tLocal{};

void* Take(std::size_t size);
void Give(void* block, std::size_t size) noexcept;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFastPath = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFastPath = false;
#else
constexpr bool kFastPath = true;
#endif
#else
constexpr bool kFastPath = true;
#endif

}  // namespace midi_event_pool

inline void* MidiEvent::operator new(std::size_t size) {
  midi_event_pool::LocalRecords& local = midi_event_pool::tLocal;
  if (midi_event_pool::kFastPath && size == sizeof(MidiEvent) && local.count > 0) return local.blocks[--local.count];
  return midi_event_pool::Take(size);
}

inline void MidiEvent::operator delete(void* block, std::size_t size) noexcept {
  midi_event_pool::LocalRecords& local = midi_event_pool::tLocal;
  if (midi_event_pool::kFastPath && block != nullptr && size == sizeof(MidiEvent) && local.armed && !local.closed &&
      local.count < midi_event_pool::kLocalCapacity) {
    local.blocks[local.count++] = block;
    return;
  }
  midi_event_pool::Give(block, size);
}

// Total length, status byte included, of the message a status byte starts;
// 0 for system exclusive (variable), for F7 and for data bytes.
constexpr unsigned MidiMessageLength(std::uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0) return 3;
  if (status < 0xE0) return 2;
  if (status < 0xF0) return 3;
  switch (status) {
    case 0xF0:
      return 0;
    case 0xF1:
      return 2;
    case 0xF2:
      return 3;
    case 0xF3:
      return 2;
    case 0xF7:
      return 0;
    default:
      return 1;
  }
}
