#pragma once

#include <cstdint>
#include <thread>

#include "usb/UsbSender.h"

class PacketListener;
class UsbLinkManager;

// One device's stream to port 8888: the sender and a receive worker that
// cuts the incoming stream into OSC packets for the listener.
class UsbDeviceConnection {
 public:
  // A packet longer than this is refused by ending the connection: no real
  // packet comes near it, and it keeps a broken or hostile device from
  // making the bridge allocate up to 2 GiB.
  static constexpr std::int32_t kMaxFrameLength = 1'048'576;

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
  // Hands every complete frame at the front of `buffer` to the listener and
  // removes it.
  void TakeFrames(std::vector<char>& buffer);
};
