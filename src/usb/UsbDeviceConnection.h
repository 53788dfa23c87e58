#pragma once

#include <cstdint>

#include "platform/Worker.h"
#include "usb/UsbFrameReader.h"
#include "usb/UsbMuxApi.h"
#include "usb/UsbSender.h"

class InboundPackets;
class UsbLinkManager;

// One device's stream to port 8888: the sender and a receive worker that
// cuts the incoming stream into OSC packets for `inbound`.
class UsbDeviceConnection {
 public:
  // A longer frame ends the connection.
  static constexpr std::int32_t kMaxFrameLength = UsbFrameReader::kMaxFrameLength;

  // Owns `socket` from here on, also when a worker cannot be started: the
  // connection then closes the stream at once and is born stopped. Packets
  // are delivered only while `manager` is enabled.
  UsbDeviceConnection(std::int32_t socket, InboundPackets* inbound, const UsbLinkManager& manager, const UsbMuxApi& api,
                      platform::ThreadStarter startThread);
  ~UsbDeviceConnection();
  UsbDeviceConnection(const UsbDeviceConnection&) = delete;
  UsbDeviceConnection& operator=(const UsbDeviceConnection&) = delete;

  // The connection has ended or is ending; the next poll removes it.
  bool Stopped() const { return sender_.Stopped(); }

  // The manager calls these with its own mutex held (see UsbSender).
  void Enqueue(const char* data, std::int32_t size, bool wake) { sender_.Enqueue(data, size, wake); }
  void Wake() { sender_.Wake(); }
  void DiscardQueued() { sender_.DiscardQueued(); }

 private:
  friend class UsbLinkTestPeer;

  void ReceiveLoop();

  InboundPackets* const inbound_;
  const UsbLinkManager& manager_;
  const UsbMuxApi& api_;
  const std::int32_t socket_;
  UsbSender sender_;
  // Reads until the sender's stop flag, the connection's, is set; each read
  // waits at most 250 ms, so the flag is seen in time.
  platform::Worker receiver_;
};
