#include "platform/MessageWindow.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/LoopSource.h"

namespace platform {
namespace {

constexpr char kCloseRequest = 'C';

// A message handed to the window thread by SendWindowMessage, by another
// process or by a signal. It bypasses the posted-message bound, as sent
// messages do on Windows.
struct SentMessage {
  WindowMessage message;
  std::shared_ptr<std::promise<LRESULT>> reply;  // a sender in this process waits on it
  int replySocket = -1;                          // a sender in another process waits on it
};

struct ThreadQueue {
  std::mutex mutex;
  std::deque<WindowMessage> posted;
  std::deque<SentMessage> sent;
  bool quit = false;
  int quitCode = 0;
  // The window thread is blocked in poll(). Posts wake it only then, and
  // only the first of them: a wake-up per message was most of the cost of a
  // busy hub.
  bool waiting = false;
  int wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // Owner thread only, so no lock: the loop's other sources, and how many
  // posted messages went out since they were last looked at.
  std::vector<LoopSource*> sources;
  int postedSinceSourceCheck = 0;

  ThreadQueue() = default;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue() {
    if (wakeEvent >= 0) ::close(wakeEvent);
  }

  // Called with `mutex` held: true when the caller must Wake() the thread,
  // which it does after unlocking, so the woken thread does not run into
  // the lock still held. The queue outlives every poster.
  bool TakeWaiter() {
    if (!waiting) return false;
    waiting = false;
    return true;
  }
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeEvent, &one, sizeof one);
  }

  // Waits for a wake-up (when `block`) or only looks (when not), then
  // dispatches every source that is ready or due. Called without `mutex`.
  void ServeSources(bool block) {
    if (sources.empty()) {
      // The common case, without the bookkeeping below.
      pollfd fd{wakeEvent, POLLIN, 0};
      if (block && ::poll(&fd, 1, -1) > 0 && (fd.revents & POLLIN)) DrainWakeEvent();
      return;
    }
    using Clock = std::chrono::steady_clock;
    serving_ = sources;
    fds_.clear();
    timeouts_.clear();
    std::vector<pollfd>& fds = fds_;
    std::vector<int>& timeouts = timeouts_;
    std::vector<LoopSource*>& serving = serving_;
    fds.push_back({block ? wakeEvent : -1, POLLIN, 0});
    int wait = block ? -1 : 0;
    for (LoopSource* source : serving) {
      pollfd fd{-1, 0, 0};
      int timeout = -1;
      source->Prepare(fd, timeout);
      fd.revents = 0;
      fds.push_back(fd);
      timeouts.push_back(timeout);
      if (timeout >= 0 && (wait < 0 || timeout < wait)) wait = timeout;
    }
    const auto start = Clock::now();
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno != EINTR) return;
      for (auto& fd : fds) fd.revents = 0;
    }
    if (fds[0].revents & POLLIN) DrainWakeEvent();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    for (std::size_t i = 0; i < serving.size(); ++i) {
      const short revents = fds[i + 1].revents;
      const bool due = timeouts[i] >= 0 && elapsed >= timeouts[i];
      if (revents == 0 && !due) continue;
      // A source dispatched earlier in this round may have removed this one.
      if (std::find(sources.begin(), sources.end(), serving[i]) == sources.end()) continue;
      serving[i]->Dispatch(revents);
    }
  }

  void DrainWakeEvent() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(wakeEvent, &count, sizeof count);
  }

  // ServeSources' working space, kept so that a wake-up allocates nothing.
  std::vector<pollfd> fds_;
  std::vector<int> timeouts_;
  std::vector<LoopSource*> serving_;
};

thread_local std::shared_ptr<ThreadQueue> tCurrentQueue;

std::shared_ptr<ThreadQueue> CurrentThreadQueue() {
  if (!tCurrentQueue) tCurrentQueue = std::make_shared<ThreadQueue>();
  return tCurrentQueue;
}

struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }
  void Reset(int value = -1) {
    if (fd >= 0) ::close(fd);
    fd = value;
  }
  int Release() {
    int value = fd;
    fd = -1;
    return value;
  }
};

// Abstract socket names vanish with their process, so a crashed bridge never
// leaves a stale name behind. They are visible to every user of the network
// namespace, hence the uid in the name and the credential check on accept.
sockaddr_un PresenceAddress(const char* className, const char* title, socklen_t& length) {
  std::string name = "quorvane-window/" + std::to_string(::getuid()) + "/" + className + "/" + title;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t capacity = sizeof(address.sun_path) - 1;
  if (name.size() > capacity) name.resize(capacity);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

int ConnectToPresence(const char* className, const char* title) {
  socklen_t length = 0;
  sockaddr_un address = PresenceAddress(className, title, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PeerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

std::mutex gClassMutex;
std::map<std::string, WindowProcedure>& Classes() {
  static std::map<std::string, WindowProcedure> classes;
  return classes;
}

}  // namespace

struct Window {
  std::string className;
  std::string title;
  WindowProcedure procedure = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  bool destroyed = false;  // guarded by queue->mutex

  FileDescriptor listenSocket;
  FileDescriptor stopEvent;
  std::thread presenceThread;

  void Enqueue(SentMessage sent) {
    bool wake = false;
    {
      std::lock_guard lock(queue->mutex);
      queue->sent.push_back(std::move(sent));
      wake = queue->TakeWaiter();
    }
    if (wake) queue->Wake();
  }

  // Answers presence probes and close requests from other processes.
  void ServePresence() {
    pollfd fds[2] = {{listenSocket.fd, POLLIN, 0}, {stopEvent.fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      FileDescriptor client(::accept4(listenSocket.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0 || !PeerIsSameUser(client.fd)) continue;
      // A probe connects and hangs up; a close request sends one byte.
      pollfd wait[2] = {{client.fd, POLLIN, 0}, {stopEvent.fd, POLLIN, 0}};
      if (::poll(wait, 2, 2000) <= 0 || wait[1].revents) continue;
      char request = 0;
      if (::recv(client.fd, &request, 1, 0) != 1 || request != kCloseRequest) continue;
      SentMessage sent;
      sent.message = {this, WM_CLOSE, 0, 0};
      sent.replySocket = client.Release();  // answered by the window thread once handled
      Enqueue(std::move(sent));
    }
  }

  void StopPresence() {
    if (presenceThread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stopEvent.fd, &one, sizeof one);
      presenceThread.join();
    }
    listenSocket.Reset();
  }

  ~Window() { StopPresence(); }
};

namespace {

std::mutex gWindowsMutex;
// Windows and their queues are never freed: threads of other subsystems
// (signals, the bus, the network) may still post while the process exits.
std::vector<std::unique_ptr<Window>>& Windows() {
  static auto* windows = new std::vector<std::unique_ptr<Window>>;
  return *windows;
}

void ReplyToSender(SentMessage& sent, LRESULT result) {
  if (sent.reply) sent.reply->set_value(result);
  if (sent.replySocket >= 0) {
    char done = 1;
    [[maybe_unused]] auto written = ::send(sent.replySocket, &done, 1, MSG_NOSIGNAL);
    ::close(sent.replySocket);
  }
}

}  // namespace

bool RegisterWindowClass(const char* className, WindowProcedure procedure) {
  std::lock_guard lock(gClassMutex);
  return Classes().emplace(className, procedure).second;
}

void UnregisterWindowClass(const char* className) {
  std::lock_guard lock(gClassMutex);
  Classes().erase(className);
}

WindowHandle CreateMessageWindow(const char* className, const char* title, CreateResult* result) {
  CreateResult ignored;
  CreateResult& outcome = result ? *result : ignored;
  outcome = CreateResult::Failed;

  WindowProcedure procedure = nullptr;
  {
    std::lock_guard lock(gClassMutex);
    auto found = Classes().find(className);
    if (found == Classes().end()) return nullptr;
    procedure = found->second;
  }

  auto window = std::make_unique<Window>();
  window->className = className;
  window->title = title;
  window->procedure = procedure;
  window->queue = CurrentThreadQueue();
  window->owner = std::this_thread::get_id();

  window->listenSocket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  window->stopEvent.Reset(::eventfd(0, EFD_CLOEXEC));
  if (window->listenSocket.fd < 0 || window->stopEvent.fd < 0) return nullptr;
  socklen_t length = 0;
  sockaddr_un address = PresenceAddress(className, title, length);
  if (::bind(window->listenSocket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) outcome = CreateResult::NameTaken;
    return nullptr;
  }
  if (::listen(window->listenSocket.fd, 8) != 0) return nullptr;
  // The presence thread must never take a termination signal meant for the
  // window, so it starts with every signal blocked.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    window->presenceThread = std::thread([w = window.get()] { w->ServePresence(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  WindowHandle handle = window.get();
  {
    std::lock_guard lock(gWindowsMutex);
    Windows().push_back(std::move(window));
  }
  handle->procedure(handle, WM_CREATE, 0, 0);
  outcome = CreateResult::Created;
  return handle;
}

bool FindMessageWindow(const char* className, const char* title) {
  FileDescriptor probe(ConnectToPresence(className, title));
  return probe.fd >= 0;
}

bool CloseWindowInOtherProcess(const char* className, const char* title) {
  FileDescriptor connection(ConnectToPresence(className, title));
  if (connection.fd < 0) return false;
  if (::send(connection.fd, &kCloseRequest, 1, MSG_NOSIGNAL) != 1) return true;
  // Returns once the window has handled WM_CLOSE (reply byte) or its process ended (EOF).
  char done = 0;
  while (::recv(connection.fd, &done, 1, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return false;
  ThreadQueue& queue = *window->queue;
  bool wake = false;
  {
    std::lock_guard lock(queue.mutex);
    if (window->destroyed || queue.posted.size() >= kPostedMessageLimit) return false;
    queue.posted.push_back({window, message, wParam, lParam});
    wake = queue.TakeWaiter();
  }
  if (wake) queue.Wake();
  return true;
}

bool PostedMessageWaiting(std::uint32_t message) {
  // Only the front of the queue is looked at, so the answer costs the same
  // however long the queue has grown.
  constexpr std::size_t kLookAhead = 8;
  auto queue = CurrentThreadQueue();
  std::lock_guard lock(queue->mutex);
  const std::size_t n = std::min(queue->posted.size(), kLookAhead);
  for (std::size_t i = 0; i < n; ++i) {
    if (queue->posted[i].message == message) return true;
  }
  return false;
}

LRESULT SendWindowMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return 0;
  if (window->owner == std::this_thread::get_id()) {
    return window->procedure(window, message, wParam, lParam);
  }
  SentMessage sent;
  sent.message = {window, message, wParam, lParam};
  sent.reply = std::make_shared<std::promise<LRESULT>>();
  auto result = sent.reply->get_future();
  window->Enqueue(std::move(sent));
  return result.get();
}

bool GetWindowMessage(WindowMessage& message) {
  auto queue = CurrentThreadQueue();
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (!queue->sent.empty()) {
      SentMessage sent = std::move(queue->sent.front());
      queue->sent.pop_front();
      lock.unlock();
      ReplyToSender(sent, DispatchWindowMessage(sent.message));
      lock.lock();
      continue;
    }
    if (!queue->posted.empty()) {
      if (!queue->sources.empty() && ++queue->postedSinceSourceCheck > kPostedMessagesPerSourceCheck) {
        queue->postedSinceSourceCheck = 0;
        lock.unlock();
        queue->ServeSources(false);
        lock.lock();
        continue;
      }
      message = queue->posted.front();
      queue->posted.pop_front();
      return true;
    }
    // Like Windows, the quit message comes only once the posted messages are handled.
    if (queue->quit) {
      queue->quit = false;
      message = {nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0};
      return false;
    }
    queue->waiting = true;
    lock.unlock();
    queue->ServeSources(true);
    lock.lock();
    queue->waiting = false;
    queue->postedSinceSourceCheck = 0;
  }
}

LRESULT DispatchWindowMessage(const WindowMessage& message) {
  if (message.window == nullptr) return 0;
  return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

void PostQuitMessage(int exitCode) {
  auto queue = CurrentThreadQueue();
  bool wake = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->quit = true;
    queue->quitCode = exitCode;
    wake = queue->TakeWaiter();
  }
  if (wake) queue->Wake();
}

void AddLoopSource(LoopSource& source) { CurrentThreadQueue()->sources.push_back(&source); }

void RemoveLoopSource(LoopSource& source) {
  auto& sources = CurrentThreadQueue()->sources;
  sources.erase(std::remove(sources.begin(), sources.end(), &source), sources.end());
}

LRESULT DefWindowProcedure(WindowHandle window, std::uint32_t message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyMessageWindow(window);
  return 0;
}

void DestroyMessageWindow(WindowHandle window) {
  if (window == nullptr) return;
  {
    std::lock_guard lock(window->queue->mutex);
    if (window->destroyed) return;
    window->destroyed = true;
  }
  window->StopPresence();
  window->procedure(window, WM_DESTROY, 0, 0);
}

namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void HoldTerminationRequests() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void RouteTerminationToWindow(WindowHandle window) {
  const sigset_t signals = TerminationSignals();
  std::thread([window, signals] {
    bool asked = false;
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (asked) {
        // A second request while the first is still being handled ends the process.
        ::signal(received, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(received);
        continue;
      }
      asked = true;
      SentMessage sent;
      sent.message = {window, WM_CLOSE, 0, 0};
      window->Enqueue(std::move(sent));
    }
  }).detach();
}

}  // namespace platform
