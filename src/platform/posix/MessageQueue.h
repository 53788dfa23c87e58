// The window thread's queue on POSIX systems: posted messages (bounded),
// sent ones (not bounded, as on Windows), the quit request, and the poll
// loop in which the thread also serves its loop sources.
#pragma once

#include <poll.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/posix/LoopSource.h"

namespace platform {

// A message handed to the window thread by SendWindowMessage, by another
// process or by a signal. It bypasses the posted-message bound, as sent
// messages do on Windows.
struct SentMessage {
  WindowMessage message;
  std::shared_ptr<std::promise<LRESULT>> reply;  // a sender in this process waits on it
  int replySocket = -1;                          // a sender in another process waits on it
};

class ThreadQueue {
 public:
  ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue();

  // Any thread. `destroyed` is the window's flag, which the queue's lock
  // guards: a post fails once it is set, or when the bound is reached.
  bool Post(const WindowMessage& message, const bool& destroyed);
  void Send(SentMessage sent);
  void Quit(int exitCode);
  // Sets a window's flag, so that posts to it fail from now on; false when
  // it was set already.
  bool MarkDestroyed(bool& destroyed);

  // The owner thread only.
  bool Get(WindowMessage& message);
  void AddSource(LoopSource& source) { sources_.push_back(&source); }
  void RemoveSource(LoopSource& source);

 private:
  // Called with `mutex_` held: true when the caller must Wake() the thread,
  // which it does after unlocking, so the woken thread does not run into
  // the lock still held. The queue outlives every poster.
  bool TakeWaiter();
  void Wake();
  void DrainWakeEvent();
  // Waits for a wake-up (when `block`) or only looks (when not), then
  // dispatches every source that is ready or due. Called without `mutex_`.
  void ServeSources(bool block);

  std::mutex mutex_;
  std::deque<WindowMessage> posted_;
  std::deque<SentMessage> sent_;
  bool quit_ = false;
  int quitCode_ = 0;
  // The window thread is blocked in poll(). Posts wake it only then, and
  // only the first of them: a wake-up per message was most of the cost of a
  // busy hub.
  bool waiting_ = false;
  int wakeEvent_ = -1;

  // Owner thread only, so no lock: the loop's other sources, and how many
  // posted messages went out since they were last looked at.
  std::vector<LoopSource*> sources_;
  int postedSinceSourceCheck_ = 0;
  // ServeSources' working space, kept so that a wake-up allocates nothing.
  std::vector<pollfd> fds_;
  std::vector<int> timeouts_;
  std::vector<LoopSource*> serving_;
};

// The calling thread's queue, made at its first use.
std::shared_ptr<ThreadQueue> CurrentThreadQueue();

}  // namespace platform
