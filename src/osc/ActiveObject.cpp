#include "osc/ActiveObject.h"

#include <chrono>
#include <system_error>

ActiveObject::ActiveObject() {
  try {
    thread = std::thread(ThreadEntry, this);
    threadId = thread.get_id();
  } catch (const std::system_error&) {
    // No thread: resuming and stopping it then do nothing.
  }
}

ActiveObject::~ActiveObject() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    cancelled_ = true;
  }
  stateChanged_.notify_all();
  thread.join();
}

void ActiveObject::ResumeThread() {
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    resumed_ = true;
  }
  stateChanged_.notify_all();
}

bool ActiveObject::StopThread(int timeoutMilliseconds) {
  ++stopCount;
  OnThreadStop();
  if (!thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(stateMutex_);
  cancelled_ = true;
  stateChanged_.notify_all();
  const bool ended =
      stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [this] { return finished_; });
  lock.unlock();
  // Even past the limit the thread is waited for: it still uses the derived
  // object, which must not be freed under it.
  thread.join();
  return ended;
}

int ActiveObject::ThreadEntry(ActiveObject* self) {
  {
    std::unique_lock<std::mutex> lock(self->stateMutex_);
    self->stateChanged_.wait(lock, [self] { return self->resumed_ || self->cancelled_; });
    if (!self->resumed_) {
      self->finished_ = true;
      self->stateChanged_.notify_all();
      return 0;
    }
  }
  self->OnThreadStart();
  self->ThreadMain();
  {
    std::lock_guard<std::mutex> guard(self->stateMutex_);
    self->finished_ = true;
  }
  self->stateChanged_.notify_all();
  return 0;
}
