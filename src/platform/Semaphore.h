// A counting semaphore of the system's: Release never waits and may be
// called from a thread that must not (a bus library's callback); Acquire
// waits until a count is there. The standard library's own loses wake-ups
// where it has no futex (mingw), so the system's is used.
#pragma once

#include <cstdint>

namespace platform {

class Semaphore {
 public:
  // Throws std::runtime_error when the system gives none.
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Release();
  void Acquire();

 private:
  alignas(16) unsigned char storage_[64];  // a sem_t, or the HANDLE of one
};

}  // namespace platform
