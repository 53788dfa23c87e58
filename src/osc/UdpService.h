// The UDP side of the OSC service: the receive socket and the thread that
// runs its loop (binding the port again and again while another program
// holds it), the start-up "/ping", and the socket that the fan-out sends
// from.
#pragma once

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>
#include <osc/OscOutboundPacketStream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "hub/InboundPackets.h"
#include "osc/PeerFanOut.h"
#include "platform/Worker.h"

namespace platform {
class UdpSocket;
class UdpListeningReceiveSocket;
}  // namespace platform

class UdpService {
 public:
  struct Settings {
    // false: no sockets, no ping, no receive loop.
    bool network = true;
    int receivePort = 0;  // 0: the system chooses
    int peerPort = 0;
    const char* pingHost = "";
    int pingPort = 0;
    std::chrono::milliseconds rebindInterval{0};
    platform::ThreadStarter startThread = &platform::StartThread;
  };

  // Each datagram goes to `listener` on the receive thread, with the moment
  // it reached the computer.
  UdpService(const Settings& settings, InboundPackets& listener);
  ~UdpService();
  UdpService(const UdpService&) = delete;
  UdpService& operator=(const UdpService&) = delete;

  // Makes the sockets and logs whether the port is bound. What was made
  // before a failure stays; the rest stays null and the service runs
  // without it.
  void Open();
  // Starts the receive thread and sends the ping, at once when the port is
  // bound, otherwise from the thread once it has bound it.
  void Start();
  // Ends the thread's wait, whatever it waits for, and joins the thread.
  void Stop();

  // Whether there is a socket to send from.
  bool CanSend() const { return sendSocket != nullptr; }
  // A socket of its own for the peer at `address` (host byte order) on the
  // peer port; null without the network or when none can be made.
  std::unique_ptr<PeerSender> MakePeerSender(std::uint32_t address) const;
  // Where the receive socket is bound; ANY_PORT when there is none.
  IpEndpointName ReceiveEndpoint() const;
  // For the status: the bound port, or why there is none (empty when bound).
  struct ReceiveState {
    bool listening = false;
    int port = 0;
    std::string problem;
  };
  ReceiveState DescribeReceive() const;

 private:
  // Null when the port cannot be bound; `failure` then says why.
  std::unique_ptr<platform::UdpListeningReceiveSocket> MakeReceiveSocket(std::string& failure);
  bool HasReceiveSocket() const;
  // Tries the port again every `rebindInterval` until it is bound (true) or
  // the service stops (false).
  bool WaitForReceiveSocket();
  void SendPing();
  // The receive thread's body.
  void Receive();
  // The worker's stop wake: ends the receive loop's wait.
  void BreakReceive();

  InboundPackets& listener;
  const bool network;
  const int receivePort;
  const int peerPort;
  const std::string pingHost;
  const int pingPort;
  const std::chrono::milliseconds rebindInterval;

  // The way out sends from `sendSocket`; the ping goes out once the
  // receive socket is bound, from Start or later from the receive thread.
  std::unique_ptr<platform::UdpSocket> sendSocket;
  std::unique_ptr<osc::OutboundPacketStream> pingStream;
  char pingBuffer[4096] = {};
  IpEndpointName pingTarget;
  // Set once, under `socketLock` when the receive thread binds it late.
  std::unique_ptr<platform::UdpListeningReceiveSocket> receiveSocket;
  std::string receiveFailure;  // under `socketLock`: why the port is not bound
  mutable std::mutex socketLock;
  // Last, so that it goes first: its thread uses everything above.
  platform::Worker worker;
};
