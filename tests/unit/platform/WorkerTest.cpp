#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "support/Deadline.h"

namespace {

using namespace std::chrono_literals;
using platform::Worker;

// Long enough that a wait ended by anything but a stop fails the test.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

// Every kind of wait a body can make, each returning true when it ended
// for any reason other than a stop.
struct WaitCase {
  const char* name;
  std::function<bool(Worker&)> wait;
};

const WaitCase kWaits[] = {
    {"Pause", [](Worker& w) { return w.Pause(kForever); }},
    {"PauseUntil", [](Worker& w) { return w.PauseUntil(Worker::DeadlineAfter(kForever)); }},
    {"Wait",
     [](Worker& w) {
       auto lock = w.Lock();
       return w.Wait(lock, [] { return false; });
     }},
    {"WaitFor",
     [](Worker& w) {
       auto lock = w.Lock();
       return w.WaitFor(lock, kForever, [] { return false; });
     }},
    {"WaitUntil",
     [](Worker& w) {
       auto lock = w.Lock();
       return w.WaitUntil(lock, Worker::Clock::time_point::max(), [] { return false; });
     }},
    {"WaitForStop",
     [](Worker& w) {
       w.WaitForStop();
       return false;
     }},
    {"Every",
     [](Worker& w) {
       bool ran = false;
       w.Every(kForever, [&] { ran = true; });
       return ran;
     }},
};

// Ends the run within the step deadline, or fails the whole program.
void StopAndJoin(Worker& worker) {
  FinishesWithin(kStepDeadline, "the stopped worker", [&] {
    worker.Stop();
    worker.Join();
  });
}

TEST(Worker, StopEndsEveryKindOfWaitAtOnce) {
  for (const WaitCase& row : kWaits) {
    SCOPED_TRACE(row.name);
    Worker worker;
    std::atomic<bool> entered{false};
    std::atomic<bool> endedByOther{true};
    ASSERT_TRUE(worker.Start([&] {
      entered = true;
      endedByOther = row.wait(worker);
    }));
    while (!entered) std::this_thread::yield();
    StopAndJoin(worker);
    EXPECT_FALSE(endedByOther);
    EXPECT_TRUE(worker.Stopping());
  }
}

// A stop that comes before the body waits, even before the thread exists,
// is not lost.
TEST(Worker, StopBeforeStartEndsTheFirstWait) {
  for (const WaitCase& row : kWaits) {
    SCOPED_TRACE(row.name);
    Worker worker;
    worker.Stop();
    std::atomic<bool> endedByOther{true};
    ASSERT_TRUE(worker.Start([&] { endedByOther = row.wait(worker); }));
    FinishesWithin(kStepDeadline, "the worker stopped before its start", [&] { worker.Join(); });
    EXPECT_FALSE(endedByOther);
  }
}

TEST(Worker, StopFromInsideTheBody) {
  Worker worker;
  std::atomic<bool> paused{true};
  ASSERT_TRUE(worker.Start([&] {
    worker.Stop();
    paused = worker.Pause(kForever);
  }));
  FinishesWithin(kStepDeadline, "the worker that stopped itself", [&] { worker.Join(); });
  EXPECT_FALSE(paused);
}

TEST(Worker, WakeMakesAWaitLookAtItsPredicate) {
  Worker worker;
  bool ready = false;  // under worker.Lock()
  std::atomic<bool> result{false};
  ASSERT_TRUE(worker.Start([&] {
    auto lock = worker.Lock();
    result = worker.Wait(lock, [&] { return ready; });
  }));
  {
    auto lock = worker.Lock();
    ready = true;
  }
  worker.Wake();
  FinishesWithin(kStepDeadline, "the woken worker", [&] { worker.Join(); });
  EXPECT_TRUE(result);
  EXPECT_FALSE(worker.Stopping());
}

TEST(Worker, TimedWaitsEndWhenTheirTimeIsUp) {
  Worker worker;
  std::atomic<int> endedByTime{0};
  ASSERT_TRUE(worker.Start([&] {
    auto lock = worker.Lock();
    if (!worker.WaitFor(lock, 1ms, [] { return false; })) ++endedByTime;
    lock.unlock();
    if (worker.Pause(1ms)) ++endedByTime;
  }));
  FinishesWithin(kStepDeadline, "the worker's timed waits", [&] { worker.Join(); });
  EXPECT_EQ(endedByTime, 2);
  EXPECT_FALSE(worker.Stopping());
}

TEST(Worker, TimerTicksUntilStoppedFromItsWork) {
  Worker worker;
  int ticks = 0;
  ASSERT_TRUE(worker.Start([&] {
    worker.Every(1ms, [&] {
      if (++ticks == 3) worker.Stop();
    });
  }));
  FinishesWithin(kStepDeadline, "the ticking worker", [&] { worker.Join(); });
  EXPECT_EQ(ticks, 3);
}

// The first run waits for one interval unless asked to come at once; a stop
// in the middle of an interval ends the timer without another run.
TEST(Worker, TimerStopsInTheMiddleOfAnInterval) {
  for (const auto first : {Worker::FirstRun::AfterInterval, Worker::FirstRun::AtOnce}) {
    Worker worker;
    std::atomic<int> ticks{0};
    std::atomic<bool> entered{false};
    ASSERT_TRUE(worker.Start([&] {
      entered = true;
      worker.Every(
          kForever, [&] { ++ticks; }, first);
    }));
    while (!entered || (first == Worker::FirstRun::AtOnce && ticks == 0)) std::this_thread::yield();
    StopAndJoin(worker);
    EXPECT_EQ(ticks, first == Worker::FirstRun::AtOnce ? 1 : 0);
  }
}

std::thread RefuseWithSystemError(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
std::thread RefuseWithBadAlloc(std::function<void()>) { throw std::bad_alloc(); }

TEST(Worker, StartFailsWhenTheSystemRefusesAThread) {
  for (const platform::ThreadStarter refuse : {&RefuseWithSystemError, &RefuseWithBadAlloc}) {
    Worker worker(refuse);
    bool ran = false;
    EXPECT_FALSE(worker.Start([&] { ran = true; }));
    EXPECT_FALSE(worker.Started());
    EXPECT_TRUE(worker.JoinFor(0ms));
    worker.Stop();
    worker.Join();
    EXPECT_FALSE(ran);
  }
}

TEST(Worker, JoinWithATimeLimit) {
  Worker worker;
  bool release = false;  // under worker.Lock()
  ASSERT_TRUE(worker.Start([&] {
    auto lock = worker.Lock();
    worker.Wait(lock, [&] { return release; });
  }));
  // The body cannot end before it is released.
  EXPECT_FALSE(worker.JoinFor(10ms));
  EXPECT_TRUE(worker.Started());
  {
    auto lock = worker.Lock();
    release = true;
  }
  worker.Wake();
  EXPECT_TRUE(worker.JoinFor(kStepDeadline));
  EXPECT_FALSE(worker.Started());
}

TEST(Worker, SecondStartWhileRunningIsRefused) {
  Worker worker;
  ASSERT_TRUE(worker.Start([&] { worker.Pause(kForever); }));
  bool ran = false;
  EXPECT_FALSE(worker.Start([&] { ran = true; }));
  StopAndJoin(worker);
  EXPECT_FALSE(ran);
}

// After a joined run the flag still says stopped; the next run starts afresh.
TEST(Worker, StartsAgainAfterAJoinedRun) {
  Worker worker;
  ASSERT_TRUE(worker.Start([&] { worker.Pause(kForever); }));
  StopAndJoin(worker);
  EXPECT_TRUE(worker.Stopping());
  std::atomic<bool> stoppingAtStart{true};
  ASSERT_TRUE(worker.Start([&] { stoppingAtStart = worker.Stopping(); }));
  FinishesWithin(kStepDeadline, "the second run", [&] { worker.Join(); });
  EXPECT_FALSE(stoppingAtStart);
}

// The stop wake ends a wait outside the worker; it is called once per run.
TEST(Worker, StopWakeIsCalledOnceAfterTheFlag) {
  Worker worker;
  std::atomic<int> wakes{0};
  std::atomic<bool> flagSetFirst{false};
  worker.SetStopWake([&] {
    flagSetFirst = worker.Stopping();
    ++wakes;
  });
  ASSERT_TRUE(worker.Start([&] { worker.Pause(kForever); }));
  worker.Stop();
  worker.Stop();
  FinishesWithin(kStepDeadline, "the stopped worker", [&] { worker.Join(); });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(flagSetFirst);
}

TEST(Worker, DestructorStopsAndJoins) {
  std::atomic<bool> paused{true};
  FinishesWithin(kStepDeadline, "the worker's destructor", [&] {
    Worker worker;
    ASSERT_TRUE(worker.Start([&] { paused = worker.Pause(kForever); }));
  });
  EXPECT_FALSE(paused);
}

}  // namespace
