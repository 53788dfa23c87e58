#include "usb/UsbDeviceConnection.h"

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

#include <cerrno>
#include <cstddef>

#include "usb/UsbLinkManager.h"

namespace {

constexpr std::uint32_t kReadSize = 4096;
constexpr unsigned kReadTimeoutMs = 250;

std::int32_t ReadLength(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::int32_t>(value);
}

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
  const UsbMuxApi& api = *manager->settings.api;
  try {
    std::vector<char> buffer;
    buffer.reserve(kReadSize);
    std::vector<char> readBuffer(kReadSize);
    while (!sender.stopped.load()) {
      std::uint32_t received = 0;
      const int result = api.usbmuxd_recv_timeout(socket, readBuffer.data(), kReadSize, &received, kReadTimeoutMs);
      if (result == -ETIMEDOUT) continue;
      if (result < 0) break;
      if (received == 0) continue;
      if (received > kReadSize) received = kReadSize;
      buffer.insert(buffer.end(), readBuffer.begin(), readBuffer.begin() + received);
      TakeFrames(buffer);
    }
  } catch (...) {
    // Out of memory: the connection ends like a broken stream.
  }
  sender.StopAndJoin();
  api.usbmuxd_disconnect(socket);
}

void UsbDeviceConnection::TakeFrames(std::vector<char>& buffer) {
  std::size_t offset = 0;
  while (!sender.stopped.load()) {
    const std::size_t available = buffer.size() - offset;
    // The length is not looked at before 8 bytes are there.
    if (available < 8) break;
    const std::int32_t length = ReadLength(buffer.data() + offset);
    if (length <= 0 || length > kMaxFrameLength) {
      sender.Stop();
      return;
    }
    const std::size_t frameSize = static_cast<std::size_t>(length) + 4;
    if (available < frameSize) break;
    if (manager->IsEnabled() && oscManager != nullptr) {
      try {
        oscManager->ProcessPacket(buffer.data() + offset + 4, length,
                                  IpEndpointName(IpEndpointName::ANY_ADDRESS, IpEndpointName::ANY_PORT));
      } catch (...) {
        // A packet the listener could not handle is dropped; the stream goes on.
      }
    }
    offset += frameSize;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}
