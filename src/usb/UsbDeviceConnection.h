#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "usb/UsbFrameReader.h"
#include "usb/UsbSender.h"

class PacketListener;
class UsbLinkManager;

// One device's stream to port 8888: the sender and a receive worker that
// cuts the incoming stream into OSC packets for the listener.
class UsbDeviceConnection {
 public:
  // A longer frame ends the connection.
  static constexpr std::int32_t kMaxFrameLength = UsbFrameReader::kMaxFrameLength;

  // Owns `socket` from here on, also when a worker cannot be started: the
  // connection then closes the stream at once and is born stopped.
  UsbDeviceConnection(std::int32_t socket, PacketListener* oscManager, UsbLinkManager* manager);
  ~UsbDeviceConnection();
  UsbDeviceConnection(const UsbDeviceConnection&) = delete;
  UsbDeviceConnection& operator=(const UsbDeviceConnection&) = delete;

  PacketListener* oscManager;
  UsbLinkManager* manager;
  std::int32_t socket;
  UsbSender sender;
  std::thread receiveThread;
  // For the status and the monitor: when it connected (monotonic ms), the
  // packets each way, and the number its messages carry as their source.
  std::int64_t connectedAtMs = 0;
  std::atomic<std::uint64_t> packetsIn{0};
  std::atomic<std::uint64_t> packetsOut{0};  // written under the manager's mutex
  std::atomic<std::uint32_t> sourceId{0};

 private:
  void ReceiveLoop();
};
