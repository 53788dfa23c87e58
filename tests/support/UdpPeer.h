// A plain UDP socket for tests, bound to a loopback address, that sends
// datagrams and waits (with a deadline) for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Gives a test one IPv4 UDP endpoint that both sends and receives, and reports for a received
// datagram who sent it and which local address it was sent to. In the POSIX variant the
// constructor opens and binds the socket, the destructor closes it, and the descriptor is the only
// state that the calls share. Binding to port 0 and then asking Port() gives the number that the
// code under test must send to. Receive() waits, reads one datagram and turns its addresses into
// host byte order, the form Parse() returns, so the two compare directly.
struct Datagram {
  std::vector<char> bytes;
  std::uint32_t source = 0;  // host byte order
  int sourcePort = 0;
  std::uint32_t destination = 0;  // host byte order
};

#ifdef _WIN32
// Defined in support/win32/UdpPeer.cpp, so that no Windows header meets the
// platform layer's own message constants in a test.
class UdpPeer {
 public:
  // Port 0: the system chooses.
  explicit UdpPeer(const char* address = "127.0.0.1", int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int Port() const;
  void SendTo(const char* address, int port, const void* data, std::size_t size);
  void SendTo(const char* address, int port, const std::vector<char>& data) {
    SendTo(address, port, data.data(), data.size());
  }
  // The next datagram, or nothing when none came before the deadline.
  std::optional<Datagram> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  static std::uint32_t Parse(const char* address);

 private:
  std::uintptr_t fd_;  // a SOCKET
  void* recvMsg_ = nullptr;
};
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class UdpPeer {
 public:
  // Port 0: the system chooses.
  explicit UdpPeer(const char* address = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Makes the kernel attach the destination address to each datagram; without it Receive() would
    // leave `destination` at 0.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Asks for 1 MiB (1 << 20 = 1048576 bytes), so that a burst can queue up before the test reads
    // it. The result is not checked, as the system may grant less.
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local = Address(address, port);
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("bind ") + address);
    }
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Asks the socket itself, since with port 0 the number is known only after the bind.
  int Port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  void SendTo(const char* address, int port, const void* data, std::size_t size) {
    sockaddr_in to = Address(address, port);
    if (::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("sendto");
    }
  }
  void SendTo(const char* address, int port, const std::vector<char>& data) {
    SendTo(address, port, data.data(), data.size());
  }

  // The next datagram, or nothing when none came before the deadline.
  std::optional<Datagram> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    pollfd wait{fd_, POLLIN, 0};
    // A timeout and a failed poll both end as nullopt.
    if (::poll(&wait, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    Datagram datagram;
    // Larger than any IPv4 UDP payload (65507 bytes), so nothing is cut off; the buffer shrinks to
    // the received size below. An empty datagram yields empty `bytes`, not nullopt.
    datagram.bytes.resize(65536);
    sockaddr_in from{};
    iovec io{datagram.bytes.data(), datagram.bytes.size()};
    // Aligned because the CMSG macros read cmsghdr structures straight out of this buffer.
    alignas(cmsghdr) char control[256];
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd_, &header, 0);
    if (received < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(received));
    datagram.source = ntohl(from.sin_addr.s_addr);
    datagram.sourcePort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because CMSG_DATA need not be aligned for an in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        datagram.destination = ntohl(info.ipi_addr.s_addr);
      }
    }
    return datagram;
  }

  static std::uint32_t Parse(const char* address) {
    in_addr value{};
    ::inet_pton(AF_INET, address, &value);
    return ntohl(value.s_addr);
  }

 private:
  static sockaddr_in Address(const char* address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
  }
  int fd_ = -1;
};
#endif
