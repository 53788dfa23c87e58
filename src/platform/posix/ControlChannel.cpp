/*
 * Carries control requests between processes over a window's presence socket, with both the
 * answering and the asking side here. Serve gives a connection its own thread, which reads one
 * request line and passes it to the installed handler together with a reply object. Each
 * connection has an event that its waits poll beside the socket, so Stop can end them without
 * touching the socket. The asking side sends one request and hands on reply pieces until the other
 * end closes.
 */
#include "platform/posix/ControlChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/ControlChannel.h"
#include "platform/posix/Presence.h"

namespace platform {
namespace {

// While this is null, a request is read and its connection closed without a reply.
std::atomic<ControlHandler> gHandler{nullptr};

// A monitor and a few status requests at once; more is not a person asking.
constexpr std::size_t kMaxConnections = 8;
// A request line is short; a longer one is cut here and refused by the parser.
constexpr std::size_t kMaxRequestRead = 256;
// Counts for each wait, not for the whole request, so a line sent in pieces may take longer.
constexpr int kRequestWaitMs = 2000;
constexpr int kWriteWaitMs = 2000;

class SocketReply : public ControlReply {
 public:
  SocketReply(int socket, int stopEvent) : socket_(socket), stopEvent_(stopEvent) {}

  bool Write(std::string_view text) override {
    // The socket may take just part of the text: of 10000 bytes with 4096 sent, the loop goes on
    // with the remaining 5904.
    while (!text.empty()) {
      pollfd fds[2] = {{socket_, POLLOUT, 0}, {stopEvent_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, kWriteWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      // An asker that reads nothing for this long is treated as gone.
      if (ready <= 0 || fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) return false;
      // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that could end the
      // process.
      const ssize_t sent = ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  bool StillWanted(int timeoutMs) override {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    // An interrupted wait counts as still wanted, so this can return true before the timeout.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) return false;
    // The asker sends nothing more after its request: bytes or an end mean
    // it is done.
    char ignored[64];
    return ::recv(socket_, ignored, sizeof ignored, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int socket_;
  int stopEvent_;
};

// Owns `socket` and closes it on every return. A timeout, a stop or an early end of input drops
// the request before the handler sees it.
void Answer(int socket, int stopEvent) {
  FileDescriptor client(socket);
  std::string request;
  while (request.size() < kMaxRequestRead && (request.empty() || request.back() != '\n')) {
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
    if (::poll(fds, 2, kRequestWaitMs) <= 0 || fds[1].revents) return;
    char part[kMaxRequestRead];
    // Reads no more than what is left of the limit: after 200 bytes, at most 56.
    const ssize_t got = ::recv(client.get(), part, kMaxRequestRead - request.size(), 0);
    if (got <= 0) return;
    request.append(part, static_cast<std::size_t>(got));
  }
  // Loaded once, so the pointer tested is the one called even if the handler is changed meanwhile.
  const ControlHandler handler = gHandler.load();
  if (handler == nullptr) return;
  SocketReply reply(client.get(), stopEvent);
  handler(request, reply);
}

}  // namespace

void SetControlHandler(ControlHandler handler) { gHandler.store(handler); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// One request's thread; its stop makes the event readable, which ends the
// connection's every wait.
struct ControlConnections::Connection {
  // Never read, so once written it stays readable for all later waits of the connection.
  FileDescriptor stopEvent{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<bool> done{false};
  // Declared last and so destroyed first: its destructor joins the thread while the event and the
  // flag still exist.
  Worker worker{&StartWithSignalsBlocked};
};

ControlConnections::ControlConnections() = default;
ControlConnections::~ControlConnections() { Stop(); }

// Called with `lock` held. A set flag means the body is at its end, so the join is short.
void ControlConnections::Reap() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->done.load()) {
      (*it)->worker.Join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlConnections::Serve(int client) {
  FileDescriptor owned(client);
  std::lock_guard<std::mutex> hold(lock);
  // Ended connections go first, so that they do not count against the limit.
  Reap();
  if (connections.size() >= kMaxConnections) return;
  auto connection = std::make_unique<Connection>();
  if (connection->stopEvent.get() < 0) return;
  // The object stays at this address when its unique_ptr moves into the list, so the thread may
  // keep the pointer.
  Connection* self = connection.get();
  const int stop = self->stopEvent.get();
  self->worker.SetStopWake([stop] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop, &one, sizeof one);
  });
  // From here the thread's body closes the socket through Answer; when no thread starts, it is
  // closed by hand below.
  const int socket = owned.Release();
  if (!self->worker.Start([self, socket, stop] {
        Answer(socket, stop);
        self->done.store(true);
      })) {
    ::close(socket);
    return;
  }
  connections.push_back(std::move(connection));
}

void ControlConnections::Stop() {
  std::list<std::unique_ptr<Connection>> ending;
  {
    // Takes the list out under the lock and joins without holding it.
    std::lock_guard<std::mutex> hold(lock);
    ending.swap(connections);
  }
  // All are told to stop before the first join, so they wind down together rather than one after
  // another.
  for (auto& connection : ending) connection->worker.Stop();
  for (auto& connection : ending) connection->worker.Join();
}

AskResult AskMessageWindow(const char* className, const char* title, const std::string& request,
                           const std::function<bool(std::string_view)>& onReply, int pieceWaitMs) {
  FileDescriptor connection;
  const WindowHolder holder = ConnectToPresence(className, title, connection);
  if (holder.kind == WindowHolder::Kind::Silent) return AskResult::NoAnswer;
  if (holder.kind != WindowHolder::Kind::ThisUser) return AskResult::NotRunning;
  const std::string message = std::string(1, kControlRequestByte) + request;
  // A request sent in part counts as refused, as the rest is not sent later.
  if (::send(connection.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return AskResult::Refused;
  bool answered = false;
  char part[4096];
  for (;;) {
    pollfd wait{connection.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, pieceWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // The limit applies to each piece. Running into it gives NoAnswer even when earlier pieces
    // were handed on.
    if (ready == 0) return AskResult::NoAnswer;
    if (ready < 0) break;
    const ssize_t got = ::recv(connection.get(), part, sizeof part, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answered = true;
    // The caller may end the exchange by returning false; the result is still Answered.
    if (!onReply(std::string_view(part, static_cast<std::size_t>(got)))) break;
  }
  return answered ? AskResult::Answered : AskResult::Refused;
}

}  // namespace platform
