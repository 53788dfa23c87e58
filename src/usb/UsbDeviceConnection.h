#pragma once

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

 private:
  void ReceiveLoop();
};
