#include "platform/posix/Presence.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace platform {
namespace {

constexpr char kCloseRequest = 'C';
// How long a connection may take to say what it wants before it is dropped.
constexpr int kRequestWaitMs = 2000;

// Abstract socket names vanish with their process, so a crashed bridge never
// leaves a stale name behind. Every user of the network namespace sees them
// and may bind any of them, hence the uid in the name, and the credential
// checks on both ends: a name held counts as this user's window only on its
// holder's credentials.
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

// The process at the other end when it belongs to this user; nothing otherwise.
bool PeerOfSameUser(int fd, std::uint32_t* processId) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  if (credentials.uid != ::getuid()) return false;
  if (processId != nullptr) *processId = static_cast<std::uint32_t>(credentials.pid);
  return true;
}

}  // namespace

// Whoever holds the name, proven by the credentials of its listening
// socket (those of the process that called listen). The connect never
// waits: a holder that never accepts and whose queue is full gives EAGAIN
// at once, where a blocking connect would wait for ever. Only a connection
// to this user's window is kept, made blocking again.
WindowHolder ConnectToPresence(const char* className, const char* title, FileDescriptor& kept) {
  WindowHolder holder;
  socklen_t length = 0;
  sockaddr_un address = PresenceAddress(className, title, length);
  holder.name = "@" + std::string(address.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
  FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connection.get() < 0) return holder;
  if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // ECONNREFUSED: nobody listens on the name, though it may be bound.
    if (errno == EAGAIN) holder.kind = WindowHolder::Kind::Silent;
    return holder;
  }
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    holder.kind = WindowHolder::Kind::Silent;
    return holder;
  }
  holder.processId = static_cast<std::uint32_t>(credentials.pid);
  if (credentials.uid != ::getuid()) {
    holder.kind = WindowHolder::Kind::OtherUser;
    holder.user = "uid " + std::to_string(credentials.uid);
    return holder;
  }
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    holder.kind = WindowHolder::Kind::Silent;
    return holder;
  }
  holder.kind = WindowHolder::Kind::ThisUser;
  kept.Reset(connection.Release());
  return holder;
}

WindowHolder FindWindowHolder(const char* className, const char* title) {
  FileDescriptor probe;
  return ConnectToPresence(className, title, probe);
}

void FileDescriptor::Reset(int value) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = value;
}

Presence::Presence() {
  worker_.SetStopWake([this] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent_.get(), &one, sizeof one);
  });
}

std::thread StartWithSignalsBlocked(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

CreateResult Presence::Start(const char* className, const char* title, CloseRequest onClose) {
  listenSocket_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (listenSocket_.get() < 0 || stopEvent_.get() < 0) return CreateResult::Failed;
  socklen_t length = 0;
  sockaddr_un address = PresenceAddress(className, title, length);
  if (::bind(listenSocket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return errno == EADDRINUSE ? CreateResult::NameTaken : CreateResult::Failed;
  }
  if (::listen(listenSocket_.get(), 8) != 0) return CreateResult::Failed;
  if (!worker_.Start([this, onClose = std::move(onClose)] { Serve(onClose); })) return CreateResult::Failed;
  return CreateResult::Created;
}

// Answers presence probes and close requests from other processes. A stop
// makes the stop event readable, which ends every poll here.
void Presence::Serve(const CloseRequest& onClose) {
  pollfd fds[2] = {{listenSocket_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
  while (!worker_.Stopping()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    FileDescriptor client(::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0 || !PeerOfSameUser(client.get(), nullptr)) continue;
    // A probe connects and hangs up; a close request sends one byte; a
    // question sends its byte and a line, answered on a thread of its own.
    pollfd wait[2] = {{client.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
    if (::poll(wait, 2, kRequestWaitMs) <= 0 || wait[1].revents) continue;
    char request = 0;
    if (::recv(client.get(), &request, 1, 0) != 1) continue;
    if (request == kControlRequestByte) control_.Serve(client.Release());
    if (request != kCloseRequest) continue;
    onClose(client.Release());
  }
}

void Presence::Stop() {
  // Only a started thread is stopped, so that a later Start begins afresh.
  if (worker_.Started()) {
    worker_.Stop();
    worker_.Join();
  }
  control_.Stop();
  listenSocket_.Reset();
}

bool FindMessageWindow(const char* className, const char* title, std::uint32_t* processId) {
  const WindowHolder holder = FindWindowHolder(className, title);
  if (holder.kind != WindowHolder::Kind::ThisUser) return false;
  if (processId != nullptr) *processId = holder.processId;
  return true;
}

bool CloseWindowInOtherProcess(const char* className, const char* title) {
  FileDescriptor connection;
  if (ConnectToPresence(className, title, connection).kind != WindowHolder::Kind::ThisUser) return false;
  if (::send(connection.get(), &kCloseRequest, 1, MSG_NOSIGNAL) != 1) return true;
  // Returns once the window has handled WM_CLOSE (reply byte) or its process ended (EOF).
  char done = 0;
  while (::recv(connection.get(), &done, 1, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
