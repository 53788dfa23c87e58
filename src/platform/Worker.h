// One way to run a long-lived thread: a worker owns one thread, one lock and
// one stop flag, and a stop ends every wait on it at once.
//
//   platform::Worker worker;                 // or Worker(starter) in tests
//   worker.Start([&] { ... body ... });      // false: the system refused a thread
//   worker.Stop();                           // any thread, the body included
//   worker.Join();                           // or JoinFor(limit); never from the body
//
// Inside the body:
//   - Pause(interval) / PauseUntil(deadline): sleeps; false when a stop ended
//     it (or had come before). Only a stop cuts it short. WaitForStop()
//     waits for the stop alone.
//   - Wait / WaitFor / WaitUntil(lock, ..., ready): waits on the worker's own
//     lock (Lock()) until `ready` holds; true only when it holds and no stop
//     came. Whoever changes what `ready` reads does it under Lock() and then
//     calls Wake().
//   - Every(interval, work): a timer for periodic work: runs `work` every
//     `interval`, counted from the end of the previous run, until a stop.
//   - Stopping(): the stop flag, readable without the lock.
//
// A stop is never lost: a stop that comes before Start, or before the body
// reaches its first wait, ends that wait at once. The flag stays set after
// the thread is joined (Stopping() still says so); a Start after a Join
// begins a new run with the flag cleared.
//
// A body that waits on something else as well (a socket's poll, another
// library's descriptor) gives SetStopWake a call that ends that wait; Stop
// calls it once, after the flag is set. The wake must stay signalled (an
// eventfd, an event): the body checks Stopping() before such a wait, and a
// stop that comes between the check and the wait still ends it.
//
// The destructor stops and joins. An owner whose body uses members declared
// after the worker stops and joins it in its own destructor first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Time.h"

namespace platform {

// Starts `body` on a new thread; throws std::system_error (or
// std::bad_alloc) when the thread cannot be created, like std::thread.
// Tests pass one that throws, to see what their code does without a thread.
using ThreadStarter = std::thread (*)(std::function<void()> body);

// The system's: a std::thread.
std::thread StartThread(std::function<void()> body);

class Worker {
 public:
  using Clock = MonotonicClock;

  explicit Worker(ThreadStarter startThread = &StartThread);
  // Stops and joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread running `body`. False when the starter refused a
  // thread, or when a thread was started and not yet joined. The caller may
  // hold Lock().
  bool Start(std::function<void()> body);
  // A thread was started and not yet joined. Start, Started, Join and
  // JoinFor belong to the owner's thread.
  bool Started() const { return thread_.joinable(); }

  // Sets the stop flag and ends every wait at once. Any thread, the body
  // included; takes the worker's lock, so not with it held (StopLocked).
  void Stop();
  // Stop for a caller that holds Lock().
  void StopLocked();
  bool Stopping() const { return stopping_.load(); }
  // Called by the first Stop after the flag is set; given before Start.
  // Must not take the worker's lock.
  void SetStopWake(std::function<void()> wake) { stopWake_ = std::move(wake); }

  // Waits for the body to end and joins the thread; nothing when none runs.
  // Never from the body itself (it returns at once there).
  void Join();
  // Joins when the body ends within `limit`; false (and the thread left
  // running, to be joined later) when it did not.
  bool JoinFor(std::chrono::milliseconds limit);

  // The worker's lock, for the state that waits' predicates read.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
  std::mutex& Mutex() { return mutex_; }
  // Makes every wait look at its predicate again. Call after changing the
  // predicate's state under Lock() (holding it or not).
  void Wake() { changed_.notify_all(); }

  // `lock` holds Mutex(). True when `ready` holds and no stop came.
  template <class Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed_.wait(lock, [&] { return stopping_.load() || ready(); });
    return !stopping_.load();
  }
  template <class Ready>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready) {
    return changed_.wait_until(lock, deadline, [&] { return stopping_.load() || ready(); }) && !stopping_.load();
  }
  template <class Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds interval, Ready ready) {
    return WaitUntil(lock, DeadlineAfter(interval), ready);
  }

  // True when the whole interval passed; false when a stop ended it.
  bool Pause(std::chrono::milliseconds interval);
  bool PauseUntil(Clock::time_point deadline);
  // Returns once a stop came; for a body with nothing left to do.
  void WaitForStop();

  // Runs `work` every `interval` until a stop, the first run right away or
  // after one interval. Each interval starts when the previous run ends.
  enum class FirstRun { AfterInterval, AtOnce };
  void Every(std::chrono::milliseconds interval, const std::function<void()>& work,
             FirstRun first = FirstRun::AfterInterval);

  // Now plus `interval`, held at the clock's end rather than overflowing.
  static Clock::time_point DeadlineAfter(std::chrono::milliseconds interval);

 private:
  const ThreadStarter startThread_;
  std::function<void()> stopWake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Written under mutex_ (or by Start, with no body running), read anywhere.
  std::atomic<bool> stopping_{false};
  bool finished_ = false;  // under mutex_: the body has returned
  bool joined_ = false;    // a run ended and was joined since the last Start
  std::thread thread_;
};

}  // namespace platform
