/*
 * Checks the order in which an ActiveObject runs its hooks and its thread body. Worker writes each
 * step into a shared Log, and its body blocks until the destructor sets release, so a test decides
 * when the body may end. The Log must outlive the Worker, which holds it by reference.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "osc/ActiveObject.h"

namespace {

struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool release = false;

  void Add(std::string call) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  void WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls.size() >= n; });
  }
};

// A body that runs until its destructor tells it to return.
class Worker : public ActiveObject {
 public:
  explicit Worker(Log& log) : log_(log) {}
  ~Worker() override {
    {
      std::lock_guard<std::mutex> guard(log_.mutex);
      log_.release = true;
    }
    log_.changed.notify_all();
    // Called here, not left to the base class: once this destructor has finished, the overrides of
    // Worker can no longer be reached.
    StopThread(2000);
    log_.Add("joined");
  }
  void Resume() { ResumeThread(); }

 private:
  void OnThreadStart() override { log_.Add("start"); }
  void ThreadMain() override {
    log_.Add("main");
    std::unique_lock<std::mutex> lock(log_.mutex);
    log_.changed.wait(lock, [&] { return log_.release; });
    // Add locks the same mutex, which is not recursive, so keeping the lock would deadlock.
    lock.unlock();
    log_.Add("main returns");
  }
  void OnThreadStop() override { log_.Add("stop"); }
  Log& log_;
};

TEST(ActiveObject, NeverResumedNeverRunsItsBody) {
  Log log;
  { Worker worker(log); }
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"stop", "joined"}));
}

TEST(ActiveObject, ResumedRunsStartThenMainAndStopsInOrder) {
  Log log;
  {
    Worker worker(log);
    worker.Resume();
    // Waits for "start" and "main"; otherwise the destructor could stop the thread before its body
    // was entered.
    log.WaitFor(2);
  }
  const auto calls = log.Calls();
  // Entries 2 and 3 are "stop" and "main returns", which come from two threads, so their order is
  // not checked.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "start");
  EXPECT_EQ(calls[1], "main");
  EXPECT_EQ(calls[4], "joined");  // the destructor returns only after the body has
}

}  // namespace
