// A base class that owns one worker thread. The thread is created suspended
// so that the derived object can finish its construction first, and runs
// once it is resumed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class ActiveObject {
 public:
  ActiveObject();
  // A derived class stops the thread in its own destructor (StopThread);
  // here the thread is only released.
  virtual ~ActiveObject();
  ActiveObject(const ActiveObject&) = delete;
  ActiveObject& operator=(const ActiveObject&) = delete;

 protected:
  virtual void OnThreadStart() = 0;
  virtual void ThreadMain() = 0;
  virtual void OnThreadStop() = 0;

  void ResumeThread();
  // Raises stopCount, calls OnThreadStop and waits for the thread to end.
  // The body must already have been told to return; a thread that was never
  // resumed ends without running it. True when it ended within the limit.
  bool StopThread(int timeoutMilliseconds);

  std::int32_t stopCount = 0;
  std::thread thread;
  std::thread::id threadId;

 private:
  static int ThreadEntry(ActiveObject* self);

  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};
