#include "platform/UdpSocket.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

[[noreturn]] void Fail(const char* what, int error) {
  throw std::runtime_error(std::string(what) + ": Winsock error " + std::to_string(error));
}

// Winsock is started once and stays up for the rest of the process: sockets may live until exit.
void StartWinsockOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) Fail("unable to start Winsock", error);
  });
}

SOCKET AsSocket(std::intptr_t value) { return static_cast<SOCKET>(value); }

SOCKET MakeBroadcastSocket() {
  StartWinsockOnce();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) Fail("unable to create udp socket", ::WSAGetLastError());
  // Allowed before the socket is bound or used: the start-up ping goes to
  // the limited broadcast address.
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    Fail("unable to allow broadcast", error);
  }
  return s;
}

sockaddr_in ToSockaddr(unsigned long address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(static_cast<u_long>(address));
  result.sin_port = htons(static_cast<u_short>(port));
  return result;
}

}  // namespace

UdpSocket::UdpSocket() : socket_(static_cast<std::intptr_t>(MakeBroadcastSocket())) {}

UdpSocket::~UdpSocket() { ::closesocket(AsSocket(socket_)); }

void UdpSocket::SendTo(const IpEndpointName& destination, const char* data, std::size_t size) {
  const sockaddr_in address = ToSockaddr(destination.address, destination.port);
  (void)::sendto(AsSocket(socket_), data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
}

UdpPeerSocket::UdpPeerSocket(std::uint32_t address, int port) {
  StartWinsockOnce();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) Fail("unable to create udp socket", ::WSAGetLastError());
  u_long nonBlocking = 1;
  const sockaddr_in name = ToSockaddr(address, port);
  // Connected, so that the system reports this receiver's errors (a refused
  // port, an unreachable host) on this socket's next send.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&name), sizeof name) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    Fail("unable to address udp socket", error);
  }
  socket_ = static_cast<std::intptr_t>(s);
}

// Winsock buffers nothing for an address that does not answer the way Linux
// does, so the buffer stays as it is.
void UdpPeerSocket::HoldLittle(bool) {}

UdpPeerSocket::~UdpPeerSocket() { ::closesocket(AsSocket(socket_)); }

UdpSendResult UdpPeerSocket::Send(const char* data, std::size_t size) {
  if (::send(AsSocket(socket_), data, static_cast<int>(size), 0) != SOCKET_ERROR) return UdpSendResult::Sent;
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAENOBUFS:
      return UdpSendResult::Full;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
      return UdpSendResult::Unreachable;
    // A port unreachable answer to an earlier datagram, as Winsock reports it on UDP.
    case WSAECONNRESET:
    case WSAECONNREFUSED:
      return UdpSendResult::Refused;
    default:
      return UdpSendResult::Failed;
  }
}

UdpListeningReceiveSocket::UdpListeningReceiveSocket(const IpEndpointName& local, ArrivalListener listener)
    : listener_(std::move(listener)) {
  const SOCKET s = MakeBroadcastSocket();
  socket_ = static_cast<std::intptr_t>(s);
  const auto fail = [s](const char* what) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    Fail(what, error);
  };
  sockaddr_in address = ToSockaddr(local.address, local.port == IpEndpointName::ANY_PORT ? 0 : local.port);
  if (local.address == IpEndpointName::ANY_ADDRESS) address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    fail("unable to bind udp socket");
  }
  // Room for bursts from many senders while this thread is busy.
  const int queueBytes = kUdpReceiveQueueBytes;
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&queueBytes), sizeof queueBytes);
  // Without this an ICMP "port unreachable" for an earlier datagram makes a
  // later receive fail with WSAECONNRESET, which on Linux never happens.
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
  // One event for both: the socket signals it when datagrams wait, a break sets it by hand.
  const WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) fail("unable to create wake-up event");
  if (::WSAEventSelect(s, event, FD_READ) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    ::WSACloseEvent(event);
    ::closesocket(s);
    Fail("unable to watch udp socket", error);
  }
  wakeUp_ = reinterpret_cast<std::intptr_t>(event);
}

UdpListeningReceiveSocket::~UdpListeningReceiveSocket() {
  ::closesocket(AsSocket(socket_));
  ::WSACloseEvent(reinterpret_cast<WSAEVENT>(wakeUp_));
}

IpEndpointName UdpListeningReceiveSocket::LocalEndpoint() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(AsSocket(socket_), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    return IpEndpointName();
  }
  return IpEndpointName(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

void UdpListeningReceiveSocket::Run() {
  const SOCKET s = AsSocket(socket_);
  const auto event = reinterpret_cast<WSAEVENT>(wakeUp_);
  std::vector<char> buffer(kUdpReceiveBufferSize);
  // The flag is checked after every reset of the event, never cleared here:
  // a break asked for before the loop started, or while it drains, still ends it.
  while (!stop_.load()) {
    if (::WSAWaitForMultipleEvents(1, &event, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED) return;
    if (stop_.load()) return;
    WSANETWORKEVENTS happened{};
    (void)::WSAEnumNetworkEvents(s, event, &happened);  // resets the event
    if (stop_.load()) return;
    for (;;) {
      sockaddr_in sender{};
      int length = sizeof sender;
      const int received = ::recvfrom(s, buffer.data(), static_cast<int>(buffer.size()), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &length);
      // Winsock gives no receive stamp: the time right after the read.
      const ArrivalTime arrival = MonotonicClock::now();
      if (received == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        // A datagram that did not fit is gone; the next one may be fine.
        if (error == WSAEMSGSIZE || error == WSAECONNRESET) continue;
        break;  // drained (WSAEWOULDBLOCK), or a failed read: back to the wait
      }
      if (received > 0) {
        listener_(buffer.data(), received, IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)),
                  arrival);
      }
      if (stop_.load()) return;
    }
  }
}

void UdpListeningReceiveSocket::Break() { stop_.store(true); }

void UdpListeningReceiveSocket::AsynchronousBreak() {
  stop_.store(true);
  ::WSASetEvent(reinterpret_cast<WSAEVENT>(wakeUp_));
}

}  // namespace platform
