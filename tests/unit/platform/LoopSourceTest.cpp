/*
 * Runs the window message loop together with extra poll sources, and checks that neither starves
 * or blocks the other. Each source is the read end of a pipe: the loop asks Prepare for a
 * descriptor and time-out, and calls Dispatch when either comes due. Tests write bytes or post
 * messages, then pump the loop by hand and compare counters. The pumping loops that run until
 * GetWindowMessage returns false end through WM_CLOSE, which the window procedure turns into a
 * quit message.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/posix/LoopSource.h"

namespace {

constexpr std::uint32_t kTestMessage = platform::WM_APP + 51;

// Without the quit posted here, the loops that wait for GetWindowMessage to return false would
// never end.
platform::LRESULT Procedure(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                            platform::LPARAM lParam) {
  if (message == platform::WM_CLOSE) platform::PostQuitMessage(0);
  return platform::DefWindowProcedure(window, message, wParam, lParam);
}

// A pipe's read end as a source, with an optional time-out; counts its
// dispatches and runs `onDispatch` in each.
class PipeSource : public platform::LoopSource {
 public:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function with a value
  // expression that a constructor does not allow.
  PipeSource() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~PipeSource() override {
    ::close(readEnd);
    ::close(writeEnd);
  }
  // As with poll, a time-out of -1 means to wait without limit.
  void Prepare(pollfd& fd, int& timeout) override {
    fd = {readEnd, POLLIN, 0};
    timeout = timeoutMs;
  }
  // A call without POLLIN is taken as the time-out. With POLLIN exactly one byte is read, so after
  // three signals the pipe stays readable for three dispatches.
  void Dispatch(short revents) override {
    ++dispatches;
    if (revents & POLLIN) {
      char byte;
      EXPECT_EQ(::read(readEnd, &byte, 1), 1);
      ++bytes;
    } else {
      // Prepare hands out this value again in the next round, so leaving it would make the
      // time-out fire repeatedly.
      timeoutMs = -1;  // a one-shot time-out
      ++timeouts;
    }
    // Runs last, so the callback sees the counters with this dispatch included.
    if (onDispatch) onDispatch();
  }
  void Signal() { EXPECT_EQ(::write(writeEnd, "x", 1), 1); }

  int readEnd = -1;
  int writeEnd = -1;
  int timeoutMs = -1;
  int dispatches = 0;
  int bytes = 0;
  int timeouts = 0;
  std::function<void()> onDispatch;
};

class LoopSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    // Process id and counter keep the title unique among test processes running side by side and
    // among the tests of one process.
    title = "loop source test " + std::to_string(::getpid()) + "-" + std::to_string(count++);
    platform::RegisterWindowClass("Quorvane Loop Source Test", Procedure);
    window = platform::CreateMessageWindow("Quorvane Loop Source Test", title.c_str());
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    for (auto* source : added) platform::RemoveLoopSource(*source);
    platform::DestroyMessageWindow(window);
  }
  void Add(PipeSource& source) {
    platform::AddLoopSource(source);
    added.push_back(&source);
  }

  std::string title;
  platform::WindowHandle window = nullptr;
  std::vector<PipeSource*> added;
};

TEST_F(LoopSourceTest, ASourceIsServedUnderAFloodOfPostsAndOrderIsKept) {
  PipeSource source;
  Add(source);
  // Fills the queue to its limit before the source becomes ready, so messages are waiting
  // throughout the loop below.
  for (std::size_t i = 0; i < platform::kPostedMessageLimit; ++i) {
    ASSERT_TRUE(platform::PostWindowMessage(window, kTestMessage, i, 0));
  }
  source.Signal();
  platform::WindowMessage message;
  std::size_t handedOut = 0;
  std::size_t beforeServed = 0;
  while (handedOut < platform::kPostedMessageLimit) {
    ASSERT_TRUE(platform::GetWindowMessage(message));
    // Each message carries its index, so a lost or reordered one shows up here.
    ASSERT_EQ(message.wParam, handedOut);
    ++handedOut;
    // Ends up as the number of messages handed out before the source got its first turn.
    if (source.bytes == 0) beforeServed = handedOut;
    // The source stays ready; it must be served again every so many messages.
    if (handedOut % 2 == 0) source.Signal();
  }
  // If sources were checked every 8 messages, the first turn would have to come after 9 at the
  // latest.
  EXPECT_LE(beforeServed, static_cast<std::size_t>(platform::kPostedMessagesPerSourceCheck) + 1);
  // The source must keep getting turns, not just one: 80 messages with a check every 8 would
  // require at least 80 / 8 - 1 = 9 bytes read.
  EXPECT_GE(source.bytes,
            static_cast<int>(platform::kPostedMessageLimit / platform::kPostedMessagesPerSourceCheck) - 1);
}

TEST_F(LoopSourceTest, ADescriptorWakesTheWaitingLoopAndATimeOutFires) {
  PipeSource woken;
  PipeSource timed;
  timed.timeoutMs = 20;
  Add(woken);
  Add(timed);
  // The chain runs timed, then woken, then quit: the time-out starts a thread that writes to
  // woken's pipe, and woken's dispatch posts WM_CLOSE. Were either step missing, the loop would
  // not end.
  woken.onDispatch = [&] {
    if (timed.timeouts == 1) platform::PostWindowMessage(window, platform::WM_CLOSE, 0, 0);
  };
  timed.onDispatch = [&] { std::thread([&] { woken.Signal(); }).detach(); };
  const auto start = std::chrono::steady_clock::now();
  platform::WindowMessage message;
  while (platform::GetWindowMessage(message)) platform::DispatchWindowMessage(message);
  // Only a lower bound is checked, since a busy machine may fire the time-out late but it must not
  // fire early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(timed.timeouts, 1);
  EXPECT_EQ(woken.bytes, 1);
}

TEST_F(LoopSourceTest, ASourceRemovedByAnotherIsNotCalledAgain) {
  PipeSource first;
  PipeSource second;
  Add(first);
  Add(second);
  // Both pipes are readable before the loop starts, so one poll can report both. Removing second
  // from within first's dispatch must also cancel the turn second was already due.
  first.onDispatch = [&] {
    platform::RemoveLoopSource(second);
    platform::PostWindowMessage(window, platform::WM_CLOSE, 0, 0);
  };
  second.onDispatch = [&] { platform::RemoveLoopSource(first); };
  first.Signal();
  second.Signal();
  platform::WindowMessage message;
  while (platform::GetWindowMessage(message)) platform::DispatchWindowMessage(message);
  EXPECT_EQ(first.dispatches + second.dispatches, 1);
}

TEST_F(LoopSourceTest, APostFromAnotherThreadWakesALoopWaitingWithSources) {
  PipeSource idle;
  Add(idle);
  std::thread poster([this] {
    // Gives the loop time to start waiting. The idle source has no byte and no time-out, so only
    // the post can wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::PostWindowMessage(window, kTestMessage, 5, 0);
    platform::PostWindowMessage(window, platform::WM_CLOSE, 0, 0);
  });
  platform::WindowMessage message;
  std::vector<platform::WPARAM> seen;
  while (platform::GetWindowMessage(message)) {
    seen.push_back(message.wParam);
    platform::DispatchWindowMessage(message);
  }
  poster.join();
  // The 5 is the test message and the 0 is WM_CLOSE. The quit message adds nothing, because
  // GetWindowMessage returns false for it.
  EXPECT_EQ(seen, (std::vector<platform::WPARAM>{5, 0}));
  EXPECT_EQ(idle.dispatches, 0);
}

}  // namespace
