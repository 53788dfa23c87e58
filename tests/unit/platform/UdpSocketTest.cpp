#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"
#include "support/Deadline.h"
#include "support/UdpPeer.h"

namespace {

struct Received {
  std::vector<char> bytes;
  IpEndpointName sender;
};

// Records every datagram; breaks the loop from inside once `stopAfter` came.
class Recorder : public PacketListener {
 public:
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      received.push_back({std::vector<char>(data, data + size), sender});
      if (socket && received.size() >= stopAfter) socket->Break();
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> received;
  platform::UdpListeningReceiveSocket* socket = nullptr;
  std::size_t stopAfter = 0;
};

IpEndpointName Loopback(int port) { return IpEndpointName(UdpPeer::Parse("127.0.0.1"), port); }

TEST(UdpReceiveSocket, BreakBeforeRunIsNotLost) {
  Recorder listener;
  platform::UdpListeningReceiveSocket socket(Loopback(0), &listener);
  socket.AsynchronousBreak();
  FinishesWithin(kStepDeadline, "Run after AsynchronousBreak", [&] { socket.Run(); });
  platform::UdpListeningReceiveSocket other(Loopback(0), &listener);
  other.Break();
  FinishesWithin(kStepDeadline, "Run after Break", [&] { other.Run(); });
}

TEST(UdpReceiveSocket, AsynchronousBreakEndsTheWait) {
  Recorder listener;
  platform::UdpListeningReceiveSocket socket(Loopback(0), &listener);
  FinishesWithin(kStepDeadline, "Run broken from another thread", [&] {
    std::thread loop([&] { socket.Run(); });
    socket.AsynchronousBreak();
    loop.join();
  });
}

namespace {

// Sends an empty datagram, the largest one and a small one from `peerAddress`
// to a socket on 127.0.0.1: the listener gets the two that carry bytes,
// whole, each with its sender. The listener breaks the loop after the
// second non-empty datagram.
void ExpectWholeDatagramsFrom(const char* peerAddress) {
  Recorder listener;
  platform::UdpListeningReceiveSocket socket(Loopback(0), &listener);
  listener.socket = &socket;
  listener.stopAfter = 2;
  const int port = socket.LocalEndpoint().port;
  UdpPeer peer(peerAddress);
  const std::vector<char> largest(65507, 'x');  // the most IPv4 carries in one datagram
  peer.SendTo("127.0.0.1", port, "", 0);
  peer.SendTo("127.0.0.1", port, largest);
  peer.SendTo("127.0.0.1", port, "abc", 3);
  FinishesWithin(kStepDeadline, "Run until two datagrams", [&] { socket.Run(); });
  ASSERT_EQ(listener.received.size(), 2u);
  EXPECT_EQ(listener.received[0].bytes, largest);
  EXPECT_EQ(listener.received[0].sender.address, UdpPeer::Parse(peerAddress));
  EXPECT_EQ(listener.received[0].sender.port, peer.Port());
  EXPECT_EQ(std::string(listener.received[1].bytes.begin(), listener.received[1].bytes.end()), "abc");
}

}  // namespace

#ifdef _WIN32
// Wine sends from 127.0.0.1 whatever loopback address a socket is bound to
// (tests/unit/CMakeLists.txt leaves the test below out there): the same
// datagrams from 127.0.0.1.
TEST(UdpReceiveSocket, WholeDatagramsWithSenderSkippingEmptyOnesFromTheLoopbackAddress) {
  ExpectWholeDatagramsFrom("127.0.0.1");
}
#endif

TEST(UdpReceiveSocket, WholeDatagramsWithSenderSkippingEmptyOnes) { ExpectWholeDatagramsFrom("127.0.0.9"); }

// A burst that arrives while nothing reads (the receive thread held up) is
// queued whole by the system, not dropped.
TEST(UdpReceiveSocket, BurstWhileNotReadingIsKept) {
  constexpr std::size_t kBurst = 3000;
  Recorder listener;
  platform::UdpListeningReceiveSocket socket(Loopback(0), &listener);
  const int port = socket.LocalEndpoint().port;
  UdpPeer peer("127.0.0.1");
  const std::vector<char> midi = {'/', 'm', 'i', 'd', 'i', 0, 0, 0, ',', 'm', 0, 0, 0, 0x40, 0x3C, '\x90'};
  for (std::size_t i = 0; i < kBurst; ++i) peer.SendTo("127.0.0.1", port, midi);
  std::thread loop([&] { socket.Run(); });
  {
    std::unique_lock<std::mutex> lock(listener.mutex);
    listener.changed.wait_for(lock, std::chrono::seconds(10), [&] { return listener.received.size() >= kBurst; });
  }
  socket.AsynchronousBreak();
  loop.join();
  EXPECT_EQ(listener.received.size(), kBurst);
}

#ifndef _WIN32
// A datagram that waited in the queue while nothing read it keeps the moment
// it reached the computer (the kernel's stamp, taken on the wall clock and
// handed on as monotonic time), not the moment it was read. The kernel turns
// its stamping on a moment after the first socket asks for it (until then
// it stamps at the read), so a socket that stays open keeps it on and the
// measurement is tried until it is.
TEST(UdpReceiveSocket, ADatagramKeepsTheMomentItArrived) {
  using platform::MonotonicClock;
  const auto ignore = [](const char*, int, const IpEndpointName&, platform::ArrivalTime) {};
  platform::UdpListeningReceiveSocket keepsStampingOn(Loopback(0), ignore);
  UdpPeer peer("127.0.0.1");
  bool waitedUnread = false;
  for (int attempt = 0; attempt < 20 && !waitedUnread; ++attempt) {
    MonotonicClock::time_point arrival{}, handled{};
    platform::UdpListeningReceiveSocket* self = nullptr;
    platform::UdpListeningReceiveSocket socket(Loopback(0),
                                               [&](const char*, int, const IpEndpointName&, platform::ArrivalTime at) {
                                                 arrival = at;
                                                 handled = MonotonicClock::now();
                                                 self->Break();
                                               });
    self = &socket;
    const auto sent = MonotonicClock::now();
    peer.SendTo("127.0.0.1", socket.LocalEndpoint().port, "abc", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the datagram waits unread: what is measured
    FinishesWithin(kStepDeadline, "Run until one datagram", [&] { socket.Run(); });
    EXPECT_GE(arrival, sent - std::chrono::milliseconds(5));  // the two clocks are read a few microseconds apart
    EXPECT_LE(arrival, handled);
    waitedUnread = handled - arrival >= std::chrono::milliseconds(55);
  }
  EXPECT_TRUE(waitedUnread) << "every datagram had the moment it was read";
}
#endif

TEST(UdpReceiveSocket, TakenPortThrows) {
  Recorder listener;
  UdpPeer holder("0.0.0.0");
  EXPECT_THROW(
      platform::UdpListeningReceiveSocket(IpEndpointName(IpEndpointName::ANY_ADDRESS, holder.Port()), &listener),
      std::runtime_error);
}

TEST(UdpSendSocket, SendsFromASystemChosenPort) {
  UdpPeer receiver("127.0.0.1");
  platform::UdpSocket socket;
  socket.SendTo(Loopback(receiver.Port()), "/ping\0\0\0,\0\0\0", 12);
  const auto datagram = receiver.Receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->bytes.size(), 12u);
  EXPECT_NE(datagram->sourcePort, 0);
}

// One event to as many peers as the registry keeps, each through a socket
// of its own: each address gets the datagram once, unchanged, in the order
// sent (here not sorted), and a second event follows the first at every peer.
TEST(UdpPeerSocket, EachReachesItsOwnAddressInOrder) {
  UdpPeer listener("0.0.0.0");  // receives for every 127.x address, and reports which one
  std::vector<std::uint32_t> addresses;
  std::vector<std::unique_ptr<platform::UdpPeerSocket>> sockets;
  for (std::uint32_t i = 0; i < 256; ++i) {
    addresses.push_back(UdpPeer::Parse("127.9.0.0") + (i * 37) % 256 + 1);
    sockets.push_back(std::make_unique<platform::UdpPeerSocket>(addresses.back(), listener.Port()));
  }
  const std::string first = "/midi\0\0\0,m\0\0\0\x40\x3C\x90";
  const std::string second = "/midi\0\0\0,m\0\0\0\x40\x3C\x80";
  for (const std::string& packet : {first, second}) {
    for (const auto& socket : sockets)
      ASSERT_EQ(socket->Send(packet.data(), packet.size()), platform::UdpSendResult::Sent);
    for (const std::uint32_t address : addresses) {
      const auto datagram = listener.Receive();
      ASSERT_TRUE(datagram.has_value()) << "nothing for 127.9." << ((address >> 8) & 0xFF) << "." << (address & 0xFF);
      ASSERT_EQ(datagram->destination, address);
      ASSERT_EQ(std::string(datagram->bytes.begin(), datagram->bytes.end()), packet);
    }
  }
  EXPECT_FALSE(listener.Receive(std::chrono::milliseconds(50)).has_value());
}

// A receiver that has gone (its port closed) is reported on a later send as
// refused, not as sent, and the socket goes on without blocking.
TEST(UdpPeerSocket, AClosedPortIsReportedAsRefused) {
  int port = 0;
  {
    UdpPeer gone("127.0.0.1");
    port = gone.Port();
  }
  platform::UdpPeerSocket socket(UdpPeer::Parse("127.0.0.1"), port);
  bool refused = false;
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    refused = socket.Send("x", 1) == platform::UdpSendResult::Refused;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
