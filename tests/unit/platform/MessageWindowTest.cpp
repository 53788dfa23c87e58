/*
 * Tests the message window: its bounded queue, posts and sends across threads, and lookup by class
 * and title. Each test gets a fresh window whose procedure doubles the wParam of the test message
 * and answers WM_CLOSE with quit code 7, so results can be traced by number. Drain pumps the queue
 * on the window's thread and returns only after a quit message, so each test that calls it
 * arranges for one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/MessageWindow.h"

namespace {

constexpr std::uint32_t kTestMessage = platform::WM_APP + 50;

// The thread that last ran Procedure; atomic because the tests also involve other threads.
std::atomic<std::thread::id> gProcedureThread;

platform::LRESULT Procedure(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                            platform::LPARAM lParam) {
  gProcedureThread = std::this_thread::get_id();
  // A computed reply lets a sender tell the procedure's answer from a default result: 21 gives 42.
  if (message == kTestMessage) return static_cast<platform::LRESULT>(wParam * 2);
  if (message == platform::WM_CLOSE) platform::PostQuitMessage(7);
  return platform::DefWindowProcedure(window, message, wParam, lParam);
}

class MessageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    // The title has to be unique, because a second window with the same class and title is
    // refused.
    title = "message window test " + std::to_string(::getpid()) + "-" + std::to_string(count++);
    platform::RegisterWindowClass("Quorvane Window Test", Procedure);
    window = platform::CreateMessageWindow("Quorvane Window Test", title.c_str());
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override { platform::DestroyMessageWindow(window); }

  // Every posted message until the quit message, whose code is returned last.
  std::vector<platform::WPARAM> Drain() {
    std::vector<platform::WPARAM> seen;
    platform::WindowMessage message;
    while (platform::GetWindowMessage(message)) {
      seen.push_back(message.wParam);
      platform::DispatchWindowMessage(message);
    }
    // When the loop ends, message holds the quit message, whose wParam is the code. The result is
    // therefore one longer than the number of posts.
    seen.push_back(message.wParam);
    return seen;
  }

  std::string title;
  platform::WindowHandle window = nullptr;
};

TEST_F(MessageWindowTest, APostBeyondTheBoundFailsUntilTheQueueDrains) {
  for (std::size_t i = 0; i < platform::kPostedMessageLimit; ++i) {
    ASSERT_TRUE(platform::PostWindowMessage(window, kTestMessage, i, 0));
  }
  // The queue is exactly full, and a further post is refused rather than made to wait.
  EXPECT_FALSE(platform::PostWindowMessage(window, kTestMessage, 0, 0));
  platform::WindowMessage message;
  ASSERT_TRUE(platform::GetWindowMessage(message));
  EXPECT_EQ(message.wParam, 0u);
  // Taking one message out has freed one place.
  EXPECT_TRUE(platform::PostWindowMessage(window, kTestMessage, 0, 0));
  // The queue is full again here, yet the quit must still get through or Drain would not return.
  platform::PostQuitMessage(0);
  // With a limit of 10: ten posted, one taken, one added makes 10, and the quit code makes 11.
  EXPECT_EQ(Drain().size(), platform::kPostedMessageLimit + 1);
}

TEST_F(MessageWindowTest, PostsFromOtherThreadsKeepTheirOrderAndQuitComesLast) {
  std::thread poster([this] {
    for (platform::WPARAM i = 0; i < 1000; ++i) platform::PostWindowMessage(window, kTestMessage, i, 0);
  });
  // Nothing drains the queue while the thread posts, so all 1000 messages have to fit. Joining
  // first also puts every post before the quit.
  poster.join();
  platform::PostQuitMessage(3);
  auto seen = Drain();
  ASSERT_EQ(seen.size(), 1001u);
  for (platform::WPARAM i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(seen.back(), 3u);
}

TEST_F(MessageWindowTest, SendRunsTheProcedureOnTheWindowThread) {
  // Sent from the window's own thread, so it has to be answered without the loop running.
  EXPECT_EQ(platform::SendWindowMessage(window, kTestMessage, 21, 0), 42);
  platform::LRESULT result = 0;
  std::thread sender([&] {
    // Blocks this thread until Drain's loop on the window's thread has answered. WM_CLOSE is
    // posted only afterwards, so the loop can't end before the send is served.
    result = platform::SendWindowMessage(window, kTestMessage, 5, 0);
    platform::PostWindowMessage(window, platform::WM_CLOSE, 0, 0);
  });
  auto seen = Drain();
  // Joining makes the plain variable result readable here without a race.
  sender.join();
  EXPECT_EQ(result, 10);
  EXPECT_EQ(gProcedureThread.load(), std::this_thread::get_id());
  EXPECT_EQ(seen.back(), 7u);  // the quit code WM_CLOSE posted
}

TEST_F(MessageWindowTest, IsFoundByClassAndTitleWithItsProcessUntilDestroyed) {
  EXPECT_TRUE(platform::FindMessageWindow("Quorvane Window Test", title.c_str()));
  std::uint32_t process = 0;
  EXPECT_TRUE(platform::FindMessageWindow("Quorvane Window Test", title.c_str(), &process));
  EXPECT_EQ(process, static_cast<std::uint32_t>(::getpid()));
  // The class alone is not enough for a match.
  EXPECT_FALSE(platform::FindMessageWindow("Quorvane Window Test", "another title"));
  // Starts as the opposite of the expected value, so the check below proves that the failed call
  // wrote it.
  platform::CreateResult result = platform::CreateResult::Created;
  EXPECT_EQ(platform::CreateMessageWindow("Quorvane Window Test", title.c_str(), &result), nullptr);
  EXPECT_EQ(result, platform::CreateResult::NameTaken);

  platform::DestroyMessageWindow(window);
  EXPECT_FALSE(platform::FindMessageWindow("Quorvane Window Test", title.c_str()));
  // The old handle no longer accepts posts, and the caller learns it from the result.
  EXPECT_FALSE(platform::PostWindowMessage(window, kTestMessage, 0, 0));
}

}  // namespace
