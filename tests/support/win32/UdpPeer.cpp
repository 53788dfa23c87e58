// Winsock form of the tests' UDP peer; the destination address of a
// datagram comes from IP_PKTINFO through WSARecvMsg, as on Linux.
#include "support/UdpPeer.h"

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

sockaddr_in Address(const char* address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

}  // namespace

// A constructor that throws never reaches the destructor, so the failures after the socket exists
// close it by hand before throwing.
UdpPeer::UdpPeer(const char* address, int port) {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  fd_ = s;
  // Receive finds the destination address in a control message, which Winsock attaches only while
  // this option is on.
  const DWORD on = 1;
  ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  int size = 1 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  sockaddr_in local = Address(address, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::closesocket(s);
    throw std::runtime_error(std::string("bind ") + address);
  }
  // WSARecvMsg is an extension function: its address has to be asked of the socket by GUID at run
  // time.
  GUID id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  LPFN_WSARECVMSG recvMsg = nullptr;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg, sizeof recvMsg, &returned, nullptr,
                 nullptr) != 0 ||
      recvMsg == nullptr) {
    ::closesocket(s);
    throw std::runtime_error("WSARecvMsg");
  }
  // Held as a plain void*; Receive casts it back to LPFN_WSARECVMSG before the call, so both casts
  // must name the same type.
  recvMsg_ = reinterpret_cast<void*>(recvMsg);
}

UdpPeer::~UdpPeer() { ::closesocket(static_cast<SOCKET>(fd_)); }

// Asks the socket instead of repeating the constructor's argument: binding to port 0 lets the
// system choose, and this gives the port chosen.
int UdpPeer::Port() const {
  sockaddr_in local{};
  int length = sizeof local;
  ::getsockname(static_cast<SOCKET>(fd_), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void UdpPeer::SendTo(const char* address, int port, const void* data, std::size_t size) {
  sockaddr_in to = Address(address, port);
  // A datagram goes out whole or not at all, so a count other than the full size is a failure.
  if (::sendto(static_cast<SOCKET>(fd_), static_cast<const char*>(data), static_cast<int>(size), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<int>(size)) {
    throw std::runtime_error("sendto");
  }
}

// Waits up to the deadline for one datagram. A time-out, a failed poll and a failed receive all
// give nullopt, so the caller cannot tell them apart.
std::optional<Datagram> UdpPeer::Receive(std::chrono::milliseconds deadline) {
  const auto s = static_cast<SOCKET>(fd_);
  WSAPOLLFD wait{s, POLLRDNORM, 0};
  if (::WSAPoll(&wait, 1, static_cast<INT>(deadline.count())) <= 0) return std::nullopt;
  Datagram datagram;
  // The largest UDP payload over IPv4 is 65507 bytes, so this buffer holds a whole datagram; it is
  // cut to the received length afterwards.
  datagram.bytes.resize(65536);
  sockaddr_in from{};
  WSABUF io{static_cast<ULONG>(datagram.bytes.size()), datagram.bytes.data()};
  alignas(WSACMSGHDR) char control[256];
  WSAMSG header{};
  header.name = reinterpret_cast<sockaddr*>(&from);
  header.namelen = sizeof from;
  header.lpBuffers = &io;
  header.dwBufferCount = 1;
  header.Control.len = sizeof control;
  header.Control.buf = control;
  DWORD received = 0;
  auto recvMsg = reinterpret_cast<LPFN_WSARECVMSG>(recvMsg_);
  if (recvMsg(s, &header, &received, nullptr, nullptr) != 0) return std::nullopt;
  datagram.bytes.resize(received);
  datagram.source = ntohl(from.sin_addr.s_addr);
  datagram.sourcePort = ntohs(from.sin_port);
  // The destination is one of possibly several control messages, so the list is searched by level
  // and type.
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&header); c; c = WSA_CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      // Copied out, which avoids relying on the alignment of the control data.
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      datagram.destination = ntohl(info.ipi_addr.s_addr);
    }
  }
  return datagram;
}

std::uint32_t UdpPeer::Parse(const char* address) {
  in_addr value{};
  ::inet_pton(AF_INET, address, &value);
  return ntohl(value.s_addr);
}
