#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Worker.h"
#include "usb/UsbFrameReader.h"
#include "usb/UsbMuxApi.h"
#include "usb/UsbSender.h"

class InboundPackets;

// One device's stream to port 8888: the sender and a receive worker that
// cuts the incoming stream into OSC packets for `inbound`.
class UsbDeviceConnection {
 public:
  // A longer frame ends the connection.
  static constexpr std::int32_t kMaxFrameLength = UsbFrameReader::kMaxFrameLength;

  // Owns `socket` from here on, also when a worker cannot be started: the
  // connection then closes the stream at once and is born stopped. Packets
  // are delivered only while `enabled` (the link's switch) is on.
  UsbDeviceConnection(std::int32_t socket, InboundPackets* inbound, const std::atomic<bool>& enabled,
                      const UsbMuxApi& api, platform::ThreadStarter startThread);
  ~UsbDeviceConnection();
  UsbDeviceConnection(const UsbDeviceConnection&) = delete;
  UsbDeviceConnection& operator=(const UsbDeviceConnection&) = delete;

  // The connection has ended or is ending; the next poll removes it.
  bool Stopped() const { return sender_.Stopped(); }

  // The manager calls these with its own mutex held (see UsbSender).
  void Enqueue(const char* data, std::int32_t size, bool wake) {
    sender_.Enqueue(data, size, wake);
    packetsOut_.store(packetsOut_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Wake() { sender_.Wake(); }
  void DiscardQueued() { sender_.DiscardQueued(); }

  // For the status and the monitor: when it connected (monotonic ms) and the
  // number its messages carry as their source. Set by the link thread before
  // the connection is listed.
  void Identify(std::int64_t connectedAtMs, std::uint32_t sourceId) {
    connectedAtMs_ = connectedAtMs;
    sourceId_.store(sourceId, std::memory_order_relaxed);
  }
  std::int64_t ConnectedAtMs() const { return connectedAtMs_; }
  // Packets received from the device and queued for it.
  std::uint64_t PacketsIn() const { return packetsIn_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsOut() const { return packetsOut_.load(std::memory_order_relaxed); }

 private:
  friend class UsbLinkTestPeer;

  void ReceiveLoop();

  InboundPackets* const inbound_;
  const std::atomic<bool>& enabled_;
  const UsbMuxApi& api_;
  const std::int32_t socket_;
  UsbSender sender_;
  std::int64_t connectedAtMs_ = 0;
  std::atomic<std::uint64_t> packetsIn_{0};
  std::atomic<std::uint64_t> packetsOut_{0};  // written under the manager's mutex
  std::atomic<std::uint32_t> sourceId_{0};
  // Reads until the sender's stop flag, the connection's, is set; each read
  // waits at most 250 ms, so the flag is seen in time.
  platform::Worker receiver_;
};
