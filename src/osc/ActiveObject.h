// A base class that owns one worker thread. The thread is created suspended
// so that the derived object can finish its construction first, and runs
// once it is resumed.
#pragma once

#include <condition_variable>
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
  // The first thing the worker thread runs.
  virtual void OnThreadStart() {}
  virtual void ThreadMain() = 0;
  // Called by StopThread before it waits: where a body that waits is woken.
  virtual void OnThreadStop() {}

  void ResumeThread();
  // Calls OnThreadStop and waits for the thread to end. A thread that was
  // never resumed ends without running its body. True when it ended within
  // the limit.
  bool StopThread(int timeoutMilliseconds);

  std::thread thread;

 private:
  static int ThreadEntry(ActiveObject* self);

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool resumed = false;
  bool cancelled = false;
  bool finished = false;
};
