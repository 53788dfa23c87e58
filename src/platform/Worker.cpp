/*
 * Runs a body on one thread and lets a stop end its waits early. The stop flag and the finished
 * mark are both announced on one condition variable, so the predicate of each wait decides whether
 * a wake-up concerns it. The owner calls Start, Stop, then Join; the destructor does the last two
 * itself, and a new Start needs the previous run joined.
 */
#include "platform/Worker.h"

#include <exception>

namespace platform {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

Worker::Worker(ThreadStarter startThread) : startThread_(startThread) {}

Worker::~Worker() {
  Stop();
  Join();
}

bool Worker::Start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  // No body runs here, so the lock is not needed, and the caller may hold it.
  // A stop before the first Start is kept; one of a run already joined is not.
  if (joined_) stopping_.store(false);
  finished_ = false;
  try {
    thread_ = startThread_([this, body = std::move(body)] {
      body();
      {
        // Set under the lock so that JoinFor cannot test the mark, miss the notification and sleep
        // on.
        std::lock_guard<std::mutex> hold(mutex_);
        finished_ = true;
      }
      changed_.notify_all();
    });
  } catch (const std::exception&) {
    return false;
  }
  joined_ = false;
  return true;
}

void Worker::Stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  StopLocked();
}

void Worker::StopLocked() {
  // The exchange lets one caller through per run, so repeated stops do not call the wake again.
  if (stopping_.exchange(true)) return;
  changed_.notify_all();
  if (stopWake_) stopWake_();
}

void Worker::Join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  joined_ = true;
}

bool Worker::JoinFor(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_until(hold, DeadlineAfter(limit), [this] { return finished_; })) return false;
  }
  // The body has returned by now, so this waits just for the thread's last steps.
  Join();
  return true;
}

bool Worker::Pause(std::chrono::milliseconds interval) { return PauseUntil(DeadlineAfter(interval)); }

bool Worker::PauseUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The wait returns its predicate, true for a stop, hence the negation.
  return !changed_.wait_until(hold, deadline, [this] { return stopping_.load(); });
}

void Worker::WaitForStop() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return stopping_.load(); });
}

void Worker::Every(std::chrono::milliseconds interval, const std::function<void()>& work, FirstRun first) {
  if (first == FirstRun::AfterInterval && !Pause(interval)) return;
  while (!Stopping()) {
    work();
    if (!Pause(interval)) return;
  }
}

Worker::Clock::time_point Worker::DeadlineAfter(std::chrono::milliseconds interval) {
  const Clock::time_point now = Clock::now();
  // A zero or negative interval does not wait, yet Pause still reports a stop already made.
  if (interval <= std::chrono::milliseconds::zero()) return now;
  return Clock::time_point::max() - now > interval ? now + interval : Clock::time_point::max();
}

}  // namespace platform
