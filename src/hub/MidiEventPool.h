#pragma once

#include <cstddef>

// AddressSanitizer cannot see a use after destruction in memory that is kept
// for reuse instead of freed: under it every block passes through the
// out-of-line path, which poisons resting blocks.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_POOL_POISONS_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_POOL_POISONS_BLOCKS 1
#endif
#endif

// The memory of MidiEvent records. Records are made on the bus, network and
// USB threads and destroyed on the window thread (or the bus library's
// thread, which sends its own on), tens of thousands a second,
// so their blocks are recycled instead of going back to the general heap:
// each thread keeps a few free blocks of its own, inline below, and a bounded
// lock-free queue shared by all threads (MidiEventPool.cpp) takes the rest.
// Every block has the size of one record.
class MidiEventPool {
 public:
  static constexpr std::size_t kLocalCapacity = 64;

  static void* Take() {
    LocalBlocks& local = local_;
    if (kInline && local.count > 0) return local.blocks[--local.count];
    return TakeElsewhere();
  }

  static void Give(void* block) noexcept {
    LocalBlocks& local = local_;
    if (kInline && block != nullptr && local.armed && !local.closed && local.count < kLocalCapacity) {
      local.blocks[local.count++] = block;
      return;
    }
    GiveElsewhere(block);
  }

 private:
#ifdef QUORVANE_POOL_POISONS_BLOCKS
  static constexpr bool kInline = false;
#else
  static constexpr bool kInline = true;
#endif

  struct LocalBlocks {
    void* blocks[kLocalCapacity];
    std::size_t count;
    bool armed;   // the thread's exit hook, which hands the blocks on, is set
    bool closed;  // the thread is ending: keep nothing more
  };
  // Trivial, so it stays usable while the thread's other thread-locals are
  // being destroyed.
  static inline thread_local LocalBlocks local_{};

  // Hands the thread's blocks on when it ends; armed by its first Give.
  struct ThreadExit {
    bool armed = false;
    ~ThreadExit();
  };
  static thread_local ThreadExit threadExit_;

  static void* TakeElsewhere();
  static void GiveElsewhere(void* block) noexcept;
};
