#include "usb/UsbDeviceConnection.h"

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "hub/MidiThreads.h"
#include "hub/StampedPacketListener.h"
#include "platform/Time.h"
#include "usb/UsbLinkManager.h"

namespace {

constexpr std::uint32_t kReadSize = 4096;
constexpr unsigned kReadTimeoutMs = 250;

}  // namespace

UsbDeviceConnection::UsbDeviceConnection(std::int32_t socket, PacketListener* oscManager, UsbLinkManager* manager)
    : oscManager(oscManager), manager(manager), socket(socket), sender(socket, *manager->settings.api) {
  const ThreadStarter startThread = manager->settings.startThread;
  try {
    sender.Start(startThread);
  } catch (...) {
    sender.Stop();
    manager->settings.api->usbmuxd_disconnect(socket);
    return;
  }
  try {
    receiveThread = startThread([this] { ReceiveLoop(); });
  } catch (...) {
    sender.StopAndJoin();
    manager->settings.api->usbmuxd_disconnect(socket);
  }
}

UsbDeviceConnection::~UsbDeviceConnection() {
  sender.Stop();
  if (receiveThread.joinable()) receiveThread.join();
}

void UsbDeviceConnection::ReceiveLoop() {
  // Its reads stamp the notes: a late wake-up would make them late.
  RaiseMidiThread("USB receive worker");
  const UsbMuxApi& api = *manager->settings.api;
  try {
    UsbFrameReader reader;
    std::vector<char> readBuffer(kReadSize);
    // When the read that completed a packet returned: its arrival, for a
    // listener that takes it.
    platform::ArrivalTime arrival{};
    auto* const stamped = dynamic_cast<StampedPacketListener*>(oscManager);
    const auto deliver = [this, &arrival, stamped](const char* packet, std::int32_t length) {
      if (sender.Stopped()) return false;
      if (manager->IsEnabled() && oscManager != nullptr) {
        try {
          const IpEndpointName usb(IpEndpointName::ANY_ADDRESS, IpEndpointName::ANY_PORT);
          if (stamped != nullptr) {
            stamped->ProcessPacket(packet, length, usb, arrival);
          } else {
            oscManager->ProcessPacket(packet, length, usb);
          }
        } catch (...) {
          // A packet the listener could not handle is dropped; the stream goes on.
        }
      }
      return !sender.Stopped();
    };
    while (!sender.Stopped()) {
      std::uint32_t received = 0;
      const int result = api.usbmuxd_recv_timeout(socket, readBuffer.data(), kReadSize, &received, kReadTimeoutMs);
      arrival = platform::MonotonicClock::now();
      if (result == -ETIMEDOUT) continue;
      if (result < 0) break;
      if (received == 0) continue;
      if (received > kReadSize) received = kReadSize;
      if (!reader.Take(readBuffer.data(), received, deliver)) sender.Stop();
    }
  } catch (...) {
    // Out of memory: the connection ends like a broken stream.
  }
  sender.StopAndJoin();
  api.usbmuxd_disconnect(socket);
}
