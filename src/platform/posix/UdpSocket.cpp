#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

int MakeBroadcastSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("unable to create udp socket");
  // Allowed before the socket is bound or used: the start-up ping goes to
  // the limited broadcast address.
  const std::int32_t on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    Fail("unable to allow broadcast");
  }
  return fd;
}

sockaddr_in ToSockaddr(unsigned long address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(address));
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  return result;
}

}  // namespace

UdpSocket::UdpSocket() : socket_(MakeBroadcastSocket()) {}

UdpSocket::~UdpSocket() { ::close(static_cast<int>(socket_)); }

void UdpSocket::SendTo(const IpEndpointName& destination, const char* data, std::size_t size) {
  const sockaddr_in address = ToSockaddr(destination.address, destination.port);
  (void)::sendto(static_cast<int>(socket_), data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

UdpPeerSocket::UdpPeerSocket(std::uint32_t address, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("unable to create udp socket");
  const sockaddr_in name = ToSockaddr(address, port);
  // Connected, so that the system reports this receiver's errors (a refused
  // port, an unreachable host) on this socket's next send.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name) < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    Fail("unable to address udp socket");
  }
  socket_ = fd;
  socklen_t length = sizeof normalBuffer_;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &normalBuffer_, &length) < 0) normalBuffer_ = 0;
}

void UdpPeerSocket::HoldLittle(bool small) {
  // The system doubles what it is asked for; the smallest it grants holds a few datagrams.
  const int size = small ? 1 : normalBuffer_ / 2;
  if (size > 0) (void)::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

UdpPeerSocket::~UdpPeerSocket() { ::close(static_cast<int>(socket_)); }

UdpSendResult UdpPeerSocket::Send(const char* data, std::size_t size) {
  if (::send(static_cast<int>(socket_), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return UdpSendResult::Sent;
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
      return UdpSendResult::Full;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return UdpSendResult::Unreachable;
    case ECONNREFUSED:
      return UdpSendResult::Refused;
    default:
      return UdpSendResult::Failed;
  }
}

namespace {

// When the datagram `header` carried reached the computer: the kernel's
// receive stamp (CLOCK_REALTIME) turned into an age and counted back on the
// monotonic clock, or the time now where no stamp came with it.
ArrivalTime ArrivalOf(const msghdr& header) {
  const ArrivalTime now = MonotonicClock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto ns = [](const timespec& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return ArrivalFromWallStamp(ns(stamp), ns(wall), now);
  }
  return now;
}

}  // namespace

UdpListeningReceiveSocket::UdpListeningReceiveSocket(const IpEndpointName& local, ArrivalListener listener)
    : listener_(std::move(listener)) {
  const int socket = MakeBroadcastSocket();
  socket_ = socket;
  sockaddr_in address = ToSockaddr(local.address, local.port == IpEndpointName::ANY_PORT ? 0 : local.port);
  if (local.address == IpEndpointName::ANY_ADDRESS) address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    const int saved = errno;
    ::close(socket);
    errno = saved;
    Fail("unable to bind udp socket");
  }
  // The kernel's default queue (about 200 KiB, a few hundred small
  // datagrams once each one's bookkeeping is counted) overflows whenever
  // this thread is held up for a few milliseconds at tens of thousands of
  // messages a second. The forced size needs privilege; otherwise the
  // system's limit for the plain request applies.
  const int queueBytes = kUdpReceiveQueueBytes;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes) < 0) {
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
  }
  // The kernel stamps each datagram as it arrives, before this thread is
  // scheduled; without the option the read's own time stands in.
  const int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  wakeUp_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeUp_ < 0) {
    const int saved = errno;
    ::close(socket);
    errno = saved;
    Fail("unable to create wake-up event");
  }
}

UdpListeningReceiveSocket::~UdpListeningReceiveSocket() {
  ::close(static_cast<int>(wakeUp_));
  ::close(static_cast<int>(socket_));
}

IpEndpointName UdpListeningReceiveSocket::LocalEndpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&address), &length) < 0)
    return IpEndpointName();
  return IpEndpointName(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

void UdpListeningReceiveSocket::Run() {
  std::vector<char> buffer(kUdpReceiveBufferSize);
  const int socket = static_cast<int>(socket_);
  pollfd waits[2] = {{socket, POLLIN, 0}, {static_cast<int>(wakeUp_), POLLIN, 0}};
  // The flag is checked, never cleared, here: a break asked for before the
  // loop started still ends it.
  while (!stop_.load()) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_.load()) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    for (;;) {
      sockaddr_in sender{};
      iovec data{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr header{};
      header.msg_name = &sender;
      header.msg_namelen = sizeof sender;
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t received = ::recvmsg(socket, &header, MSG_DONTWAIT);
      if (received < 0) break;  // drained, or a failed read: back to the wait
      if (received > 0) {
        listener_(buffer.data(), static_cast<int>(received),
                  IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)), ArrivalOf(header));
      }
      if (stop_.load()) return;
    }
  }
}

void UdpListeningReceiveSocket::Break() { stop_.store(true); }

void UdpListeningReceiveSocket::AsynchronousBreak() {
  stop_.store(true);
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(wakeUp_), &one, sizeof one);
}

}  // namespace platform
