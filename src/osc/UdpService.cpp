#include "osc/UdpService.h"

#include <exception>
#include <string>
#include <utility>

#include "hub/Log.h"
#include "hub/MidiThreads.h"
#include "platform/UdpSocket.h"

namespace {

std::string IntervalText(std::chrono::milliseconds interval) {
  const auto ms = interval.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

UdpService::UdpService(const Settings& settings, InboundPackets& listener)
    : listener(listener),
      network(settings.network),
      receivePort(settings.receivePort),
      peerPort(settings.peerPort),
      pingHost(settings.pingHost),
      pingPort(settings.pingPort),
      rebindInterval(settings.rebindInterval),
      worker(settings.startThread) {
  worker.SetStopWake([this] { BreakReceive(); });
}

UdpService::~UdpService() {
  Stop();
  receiveSocket.reset();
  sendSocket.reset();
  pingStream.reset();
}

void UdpService::Open() {
  if (!network) return;
  try {
    pingStream = std::make_unique<osc::OutboundPacketStream>(pingBuffer, sizeof pingBuffer);
    sendSocket = std::make_unique<platform::UdpSocket>();
    pingTarget = IpEndpointName(pingHost.c_str(), pingPort);
  } catch (const std::exception&) {
  }
  // Bound before the manager's constructor returns, so that whatever the
  // bridge says after it, a datagram sent at once is received.
  std::string failure;
  auto socket = MakeReceiveSocket(failure);
  const bool bound = socket != nullptr;
  {
    std::lock_guard<std::mutex> guard(socketLock);
    receiveSocket = std::move(socket);
    receiveFailure = failure;
  }
  if (bound) {
    LogInfo("listening on UDP port " + std::to_string(ReceiveEndpoint().port));
  } else {
    LogDegraded("udp-receive", "cannot listen on UDP port " + std::to_string(receivePort) + " (" + failure +
                                   "; is another program using it?): apps on the network cannot reach the bridge"
                                   " until it is free; USB and the MIDI port work; trying again every " +
                                   IntervalText(rebindInterval));
  }
}

void UdpService::Start() {
  if (!network) return;
  // Decided before the thread runs, so that the ping goes out once, from
  // here or from the thread.
  const bool bound = HasReceiveSocket();
  // Without a thread nothing is received over UDP; USB still is.
  worker.Start([this] { Receive(); });
  // Apps that answer the ping must be received: without the port it waits
  // until the receive thread has bound it.
  if (bound) SendPing();
}

// The thread is joined however long it takes, since it still uses the
// manager; the stop ends each of its waits at once.
void UdpService::Stop() {
  worker.Stop();
  worker.Join();
}

std::unique_ptr<platform::UdpListeningReceiveSocket> UdpService::MakeReceiveSocket(std::string& failure) {
  try {
    return std::make_unique<platform::UdpListeningReceiveSocket>(
        IpEndpointName(IpEndpointName::ANY_ADDRESS, receivePort),
        [this](const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival) {
          listener.ProcessPacket(data, size, sender, arrival);
        });
  } catch (const std::exception& error) {
    failure = error.what();
    return nullptr;
  }
}

bool UdpService::HasReceiveSocket() const {
  std::lock_guard<std::mutex> guard(socketLock);
  return receiveSocket != nullptr;
}

void UdpService::SendPing() {
  if (!sendSocket || !pingStream) return;
  try {
    pingStream->Clear();
    *pingStream << osc::BeginMessage("/ping") << osc::EndMessage;
    sendSocket->SendTo(pingTarget, pingStream->Data(), pingStream->Size());
  } catch (const std::exception&) {
  }
}

namespace {

class SocketSender : public PeerSender {
 public:
  SocketSender(std::uint32_t address, int port) : socket(address, port) {}
  platform::UdpSendResult Send(const char* data, std::size_t size) override { return socket.Send(data, size); }
  void Failing(bool failing) override { socket.HoldLittle(failing); }

 private:
  platform::UdpPeerSocket socket;
};

}  // namespace

std::unique_ptr<PeerSender> UdpService::MakePeerSender(std::uint32_t address) const {
  if (!network) return nullptr;
  try {
    return std::make_unique<SocketSender>(address, peerPort);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The port may be taken by another program at start; it is tried again
// until it is free or the service stops.
bool UdpService::WaitForReceiveSocket() {
  for (;;) {
    if (!worker.Pause(rebindInterval)) return false;
    std::string failure;
    auto socket = MakeReceiveSocket(failure);
    std::lock_guard<std::mutex> guard(socketLock);
    receiveFailure = failure;
    if (!socket) continue;
    receiveSocket = std::move(socket);
    // A stop whose wake found no socket yet is seen here; a later one
    // breaks this socket's loop before it starts.
    if (worker.Stopping()) return false;
    break;
  }
  // Logged by default, like the line that said the port was taken.
  LogDegraded("udp-receive-now", "listening on UDP port " + std::to_string(receiveSocket->LocalEndpoint().port) +
                                     " now: apps on the network can reach the bridge");
  SendPing();
  return true;
}

void UdpService::Receive() {
  if (!HasReceiveSocket() && !WaitForReceiveSocket()) return;
  RaiseMidiThread("UDP receive thread");
  receiveSocket->Run();
}

// A break is kept by the socket, so a stop before its loop runs is not lost.
void UdpService::BreakReceive() {
  std::lock_guard<std::mutex> guard(socketLock);
  if (receiveSocket) receiveSocket->AsynchronousBreak();
}

IpEndpointName UdpService::ReceiveEndpoint() const {
  std::lock_guard<std::mutex> guard(socketLock);
  return receiveSocket ? receiveSocket->LocalEndpoint() : IpEndpointName();
}

UdpService::ReceiveState UdpService::DescribeReceive() const {
  ReceiveState state;
  std::lock_guard<std::mutex> guard(socketLock);
  if (receiveSocket) {
    state.listening = true;
    state.port = receiveSocket->LocalEndpoint().port;
  } else if (!network) {
    state.problem = "the network service is off";
  } else {
    state.problem = "cannot listen on UDP port " + std::to_string(receivePort) + " (" + receiveFailure +
                    "; is another program using it?); trying again every " + IntervalText(rebindInterval);
  }
  return state;
}
