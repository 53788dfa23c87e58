// Runs a step that ends only when the code under test works (a loop that
// must break, a thread that must end) with a deadline, so that a fault
// fails the test within seconds instead of hanging until ctest's limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

template <typename Step>
void FinishesWithin(std::chrono::milliseconds deadline, const char* what, Step&& step) {
  std::packaged_task<void()> task(std::forward<Step>(step));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(deadline) == std::future_status::timeout) {
    // The step still holds the test's objects; it cannot be abandoned
    // safely, so the whole test program fails here.
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what, static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

constexpr std::chrono::milliseconds kStepDeadline{5000};
