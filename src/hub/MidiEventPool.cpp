#include "hub/MidiEventPool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "hub/MidiEvent.h"

#ifdef QUORVANE_POOL_POISONS_BLOCKS
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t kBlockBytes = sizeof(MidiEvent);

// A block resting in the pool is poisoned under AddressSanitizer, so a use
// after destruction is still caught although the memory is not freed.
void Rest(void* block) {
#ifdef QUORVANE_POOL_POISONS_BLOCKS
  ASAN_POISON_MEMORY_REGION(block, kBlockBytes);
#else
  (void)block;
#endif
}

void* Wake(void* block) {
#ifdef QUORVANE_POOL_POISONS_BLOCKS
  ASAN_UNPOISON_MEMORY_REGION(block, kBlockBytes);
#endif
  return block;
}

// Free blocks shared by all threads: a bounded queue for many producers and
// many consumers in which every slot carries a turn number, so a slot is
// only taken or filled in its turn (no ABA, no lock). Full: the block goes
// back to the heap.
class SharedBlocks {
 public:
  static constexpr std::size_t kCapacity = 1024;

  SharedBlocks() {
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
SharedBlocks& Shared() {
  static auto* shared = new SharedBlocks;
  return *shared;
}

void Release(void* block) {
  if (!Shared().Push(block)) ::operator delete(Wake(block));
}

}  // namespace

thread_local MidiEventPool::ThreadExit MidiEventPool::threadExit_;

MidiEventPool::ThreadExit::~ThreadExit() {
  LocalBlocks& local = local_;
  local.closed = true;
  while (local.count > 0) Release(local.blocks[--local.count]);
}

void* MidiEventPool::TakeElsewhere() {
  LocalBlocks& local = local_;
  if (local.count > 0) return Wake(local.blocks[--local.count]);
  if (void* block = Shared().Pop()) return Wake(block);
  return ::operator new(kBlockBytes);
}

// A thread that makes and frees records (a benchmark, a failed post) never
// touches the shared queue; the window thread, which frees nearly all, hands
// half of its blocks on when it has a full set.
void MidiEventPool::GiveElsewhere(void* block) noexcept {
  if (block == nullptr) return;
  Rest(block);
  LocalBlocks& local = local_;
  if (local.closed) {
    Release(block);
    return;
  }
  if (!local.armed) {
    threadExit_.armed = true;
    local.armed = true;
  }
  if (local.count == kLocalCapacity) {
    while (local.count > kLocalCapacity / 2) Release(local.blocks[--local.count]);
  }
  local.blocks[local.count++] = block;
}
