#include "hub/MidiEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_POISON_FREED_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_POISON_FREED_RECORDS 1
#endif
#endif
#ifdef QUORVANE_POISON_FREED_RECORDS
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t kRecordBytes = sizeof(MidiEvent);

// A record resting in the pool is poisoned under AddressSanitizer, so a use
// after destruction is still caught although the memory is not freed.
void Rest(void* block) {
#ifdef QUORVANE_POISON_FREED_RECORDS
  ASAN_POISON_MEMORY_REGION(block, kRecordBytes);
#else
  (void)block;
#endif
}

void* Wake(void* block) {
#ifdef QUORVANE_POISON_FREED_RECORDS
  ASAN_UNPOISON_MEMORY_REGION(block, kRecordBytes);
#endif
  return block;
}

// Free records shared by all threads: a bounded queue for many producers
// and many consumers in which every slot carries a turn number, so a slot is
// only taken or filled in its turn (no ABA, no lock). Full: the record goes
// back to the heap.
class SharedRecords {
 public:
  static constexpr std::size_t kCapacity = 1024;

  SharedRecords() {
    for (std::size_t i = 0; i < kCapacity; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
  }

  bool Push(void* block) {
    std::size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position & (kCapacity - 1)];
      const std::size_t turn = slot.turn.load(std::memory_order_acquire);
      const auto lag = static_cast<std::intptr_t>(turn) - static_cast<std::intptr_t>(position);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          slot.block = block;
          slot.turn.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lag < 0) {
        return false;
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  void* Pop() {
    std::size_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position & (kCapacity - 1)];
      const std::size_t turn = slot.turn.load(std::memory_order_acquire);
      const auto lag = static_cast<std::intptr_t>(turn) - static_cast<std::intptr_t>(position + 1);
      if (lag == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          void* block = slot.block;
          slot.turn.store(position + kCapacity, std::memory_order_release);
          return block;
        }
      } else if (lag < 0) {
        return nullptr;
      } else {
        position = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Slot {
    std::atomic<std::size_t> turn;
    void* block;
  };
  Slot slots_[kCapacity];
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

// Never destroyed: threads may free records while the process exits.
SharedRecords& Shared() {
  static auto* shared = new SharedRecords;
  return *shared;
}

using midi_event_pool::kLocalCapacity;
using midi_event_pool::tLocal;

void Release(void* block) {
  if (!Shared().Push(block)) ::operator delete(Wake(block));
}

struct LocalFlush {
  bool armed = false;
  ~LocalFlush() {
    tLocal.closed = true;
    while (tLocal.count > 0) Release(tLocal.blocks[--tLocal.count]);
  }
};
thread_local LocalFlush tFlush;

}  // namespace

namespace midi_event_pool {

void* Take(std::size_t size) {
  if (size != kRecordBytes) return ::operator new(size);
  LocalRecords& local = tLocal;
  if (local.count > 0) return Wake(local.blocks[--local.count]);
  if (void* block = Shared().Pop()) return Wake(block);
  return ::operator new(kRecordBytes);
}

// A thread that makes and frees records (a benchmark, a failed post) never
// touches the shared queue; the window thread, which frees nearly all, hands
// half of its records on when it has a full set.
void Give(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size != kRecordBytes) {
    ::operator delete(block);
    return;
  }
  Rest(block);
  LocalRecords& local = tLocal;
  if (local.closed) {
    Release(block);
    return;
  }
  if (!local.armed) {
    tFlush.armed = true;
    local.armed = true;
  }
  if (local.count == kLocalCapacity) {
    while (local.count > kLocalCapacity / 2) Release(local.blocks[--local.count]);
  }
  local.blocks[local.count++] = block;
}

}  // namespace midi_event_pool
