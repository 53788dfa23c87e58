#include "platform/posix/MessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
namespace {

thread_local std::shared_ptr<ThreadQueue> tCurrentQueue;

void ReplyToSender(SentMessage& sent, LRESULT result) {
  if (sent.reply) sent.reply->set_value(result);
  if (sent.replySocket >= 0) {
    char done = 1;
    // MSG_NOSIGNAL turns a requester that has already gone into a failed send; without it SIGPIPE
    // could end the process.
    [[maybe_unused]] auto written = ::send(sent.replySocket, &done, 1, MSG_NOSIGNAL);
    ::close(sent.replySocket);
  }
}

}  // namespace

ThreadQueue::ThreadQueue() : wakeEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadQueue::~ThreadQueue() {
  if (wakeEvent_ >= 0) ::close(wakeEvent_);
}

bool ThreadQueue::TakeWaiter() {
  if (!waiting_) return false;
  waiting_ = false;
  return true;
}

void ThreadQueue::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeEvent_, &one, sizeof one);
}

void ThreadQueue::DrainWakeEvent() {
  std::uint64_t count = 0;
  // One read resets the eventfd counter however many wake-ups it holds, and as the descriptor is
  // non-blocking, an empty counter returns at once.
  [[maybe_unused]] auto read = ::read(wakeEvent_, &count, sizeof count);
}

bool ThreadQueue::Post(const WindowMessage& message, const bool& destroyed) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is read under the lock MarkDestroyed sets it under, so no post gets in after that
    // call returns.
    if (destroyed || posted_.size() >= kPostedMessageLimit) return false;
    posted_.push_back(message);
    wake = TakeWaiter();
  }
  if (wake) Wake();
  return true;
}

void ThreadQueue::Send(SentMessage sent) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
    wake = TakeWaiter();
  }
  if (wake) Wake();
}

void ThreadQueue::Quit(int exitCode) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    quitCode_ = exitCode;
    wake = TakeWaiter();
  }
  if (wake) Wake();
}

bool ThreadQueue::MarkDestroyed(bool& destroyed) {
  std::lock_guard lock(mutex_);
  if (destroyed) return false;
  destroyed = true;
  return true;
}

bool ThreadQueue::Get(WindowMessage& message) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!sent_.empty()) {
      SentMessage sent = std::move(sent_.front());
      sent_.pop_front();
      // The handler may post or send to this queue, which would deadlock on the held mutex. The
      // message is already off the queue, so a nested Get cannot run it twice.
      lock.unlock();
      ReplyToSender(sent, DispatchWindowMessage(sent.message));
      lock.lock();
      continue;
    }
    if (!posted_.empty()) {
      // With sources present, 64 posted messages go out in a row; the next pass counts 65, polls
      // without blocking and starts again from 0.
      if (!sources_.empty() && ++postedSinceSourceCheck_ > kPostedMessagesPerSourceCheck) {
        postedSinceSourceCheck_ = 0;
        lock.unlock();
        ServeSources(false);
        lock.lock();
        continue;
      }
      message = posted_.front();
      posted_.pop_front();
      return true;
    }
    // Like Windows, the quit message comes only once the posted messages are handled.
    if (quit_) {
      quit_ = false;
      message = {nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0};
      return false;
    }
    // Set under the same lock that found the queues empty, so no wake-up is lost: a later post
    // sees the flag, and if it writes before poll() starts, poll() returns at once.
    waiting_ = true;
    lock.unlock();
    ServeSources(true);
    lock.lock();
    waiting_ = false;
    postedSinceSourceCheck_ = 0;
  }
}

void ThreadQueue::ServeSources(bool block) {
  if (sources_.empty()) {
    // The common case, without the bookkeeping below.
    pollfd fd{wakeEvent_, POLLIN, 0};
    if (block && ::poll(&fd, 1, -1) > 0 && (fd.revents & POLLIN)) DrainWakeEvent();
    return;
  }
  using Clock = std::chrono::steady_clock;
  // Iterates over a copy, because Dispatch may add or remove sources. An added one is first asked
  // in the next round.
  serving_ = sources_;
  fds_.clear();
  timeouts_.clear();
  // Entry 0 is the wake event, so source i sits at i + 1. poll() skips a negative descriptor.
  fds_.push_back({block ? wakeEvent_ : -1, POLLIN, 0});
  int wait = block ? -1 : 0;
  for (LoopSource* source : serving_) {
    pollfd fd{-1, 0, 0};
    int timeout = -1;
    source->Prepare(fd, timeout);
    fd.revents = 0;
    fds_.push_back(fd);
    timeouts_.push_back(timeout);
    // The nearest deadline wins: time-outs of -1, 250 and 40 give a wait of 40 when blocking,
    // while a non-blocking look stays at 0.
    if (timeout >= 0 && (wait < 0 || timeout < wait)) wait = timeout;
  }
  const auto start = Clock::now();
  if (::poll(fds_.data(), fds_.size(), wait) < 0) {
    if (errno != EINTR) return;
    // A failed poll() leaves no usable results; after a signal only sources whose time has passed
    // are dispatched.
    for (auto& fd : fds_) fd.revents = 0;
  }
  if (fds_[0].revents & POLLIN) DrainWakeEvent();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  for (std::size_t i = 0; i < serving_.size(); ++i) {
    const short revents = fds_[i + 1].revents;
    const bool due = timeouts_[i] >= 0 && elapsed >= timeouts_[i];
    if (revents == 0 && !due) continue;
    // A source dispatched earlier in this round may have removed this one.
    if (std::find(sources_.begin(), sources_.end(), serving_[i]) == sources_.end()) continue;
    serving_[i]->Dispatch(revents);
  }
}

void ThreadQueue::RemoveSource(LoopSource& source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
}

std::shared_ptr<ThreadQueue> CurrentThreadQueue() {
  if (!tCurrentQueue) tCurrentQueue = std::make_shared<ThreadQueue>();
  return tCurrentQueue;
}

}  // namespace platform
