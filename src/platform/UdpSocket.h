// IPv4 UDP sockets for OSC. Every socket may send broadcasts. The receive
// socket has its own loop because oscpack's reads at most 4098 bytes and
// would cut larger datagrams; this one reads 65 536 bytes, so every UDP
// datagram arrives whole.
#pragma once

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/Time.h"

namespace platform {

constexpr std::size_t kUdpReceiveBufferSize = 65536;
// What the system is asked to queue for the receive socket while its thread
// is busy: bursts from many senders must not be dropped by the kernel.
constexpr int kUdpReceiveQueueBytes = 4 << 20;

// Unbound: the system picks its source port at the first send.
class UdpSocket {
 public:
  // Throws std::runtime_error when the socket cannot be made.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // One datagram; the address is taken literally, so ANY_ADDRESS
  // (0xFFFFFFFF) is the limited broadcast 255.255.255.255. The outcome is
  // not reported.
  void SendTo(const IpEndpointName& destination, const char* data, std::size_t size);

 private:
  std::intptr_t socket_ = -1;  // a file descriptor or a SOCKET
};

// What became of one datagram handed to a UdpPeerSocket.
enum class UdpSendResult {
  Sent,         // queued for the receiver
  Full,         // the socket's own buffer is full (the receiver's address does not answer, or a slow link): dropped
  Unreachable,  // the system reports the host or its network unreachable: dropped
  Refused,      // nothing listens on the receiver's port: dropped
  Failed,       // any other error: dropped
};

// A socket of one receiver's own, connected to it: its sends never block,
// and what the system holds for this receiver counts against this socket's
// buffer alone, so a receiver whose address stops answering cannot hold up
// the datagrams to any other.
class UdpPeerSocket {
 public:
  // `address` in host byte order. Throws std::runtime_error when the socket
  // cannot be made.
  UdpPeerSocket(std::uint32_t address, int port);
  ~UdpPeerSocket();
  UdpPeerSocket(const UdpPeerSocket&) = delete;
  UdpPeerSocket& operator=(const UdpPeerSocket&) = delete;

  UdpSendResult Send(const char* data, std::size_t size);
  // While the receiver does not answer, the system holds only a few of its
  // datagrams: each one it holds costs work again when the system gives up
  // on the address. `small` false gives the socket its first buffer back.
  void HoldLittle(bool small);

 private:
  std::intptr_t socket_ = -1;  // a file descriptor or a SOCKET
  int normalBuffer_ = 0;       // the system's size of the send buffer at the start
};

// Takes each datagram with the moment it reached the computer: the kernel's
// receive stamp where the system gives one, else the time right after the
// read.
using ArrivalListener =
    std::function<void(const char* data, int size, const IpEndpointName& sender, ArrivalTime arrival)>;

class UdpListeningReceiveSocket {
 public:
  // Binds to `local` (ANY_ADDRESS binds to 0.0.0.0, port 0 lets the system
  // choose). Throws std::runtime_error when the socket cannot be made or
  // bound.
  UdpListeningReceiveSocket(const IpEndpointName& local, ArrivalListener listener);
  UdpListeningReceiveSocket(const IpEndpointName& local, PacketListener* listener)
      : UdpListeningReceiveSocket(local, [listener](const char* data, int size, const IpEndpointName& sender,
                                                    ArrivalTime) { listener->ProcessPacket(data, size, sender); }) {}
  ~UdpListeningReceiveSocket();
  UdpListeningReceiveSocket(const UdpListeningReceiveSocket&) = delete;
  UdpListeningReceiveSocket& operator=(const UdpListeningReceiveSocket&) = delete;

  // The address and port the socket is bound to, in host byte order.
  IpEndpointName LocalEndpoint() const;

  // Waits without a time-out for datagrams or a break and hands every
  // non-empty datagram to the listener on the calling thread, until a break
  // has been asked for. A break asked for before Run starts is kept.
  void Run();
  // From inside the listener.
  void Break();
  // From any other thread: also wakes the loop from its wait.
  void AsynchronousBreak();

 private:
  std::intptr_t socket_ = -1;  // a file descriptor or a SOCKET
  std::intptr_t wakeUp_ = -1;  // an eventfd, or the event the socket also signals

  ArrivalListener listener_;
  std::atomic<bool> stop_{false};
};

}  // namespace platform
