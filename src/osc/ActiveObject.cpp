#include "osc/ActiveObject.h"

#include <chrono>
#include <system_error>

ActiveObject::ActiveObject() {
  try {
    thread = std::thread(ThreadEntry, this);
  } catch (const std::system_error&) {
    // No thread: resuming and stopping it then do nothing.
  }
}

ActiveObject::~ActiveObject() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    cancelled = true;
  }
  stateChanged.notify_all();
  thread.join();
}

void ActiveObject::ResumeThread() {
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    resumed = true;
  }
  stateChanged.notify_all();
}

bool ActiveObject::StopThread(int timeoutMilliseconds) {
  OnThreadStop();
  if (!thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(stateMutex);
  cancelled = true;
  stateChanged.notify_all();
  const bool ended =
      stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [this] { return finished; });
  lock.unlock();
  // Even past the limit the thread is waited for: it still uses the derived
  // object, which must not be freed under it.
  thread.join();
  return ended;
}

int ActiveObject::ThreadEntry(ActiveObject* self) {
  {
    std::unique_lock<std::mutex> lock(self->stateMutex);
    self->stateChanged.wait(lock, [self] { return self->resumed || self->cancelled; });
    if (!self->resumed) {
      self->finished = true;
      self->stateChanged.notify_all();
      return 0;
    }
  }
  self->OnThreadStart();
  self->ThreadMain();
  {
    std::lock_guard<std::mutex> guard(self->stateMutex);
    self->finished = true;
  }
  self->stateChanged.notify_all();
  return 0;
}
