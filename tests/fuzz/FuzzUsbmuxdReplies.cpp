// The Windows usbmuxd client on whatever a local service might answer: the
// input is the service's side of one socket. The client's tags count from 1,
// one per request, and each reply found is read both as a device list and as
// the answer to a "Connect", as either request may have asked for it. Every
// device taken must name itself, and a Connect answer is never positive (a
// positive value would be taken for a socket).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UsbMuxdReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const usbmux::ReadExactly read = [&](char* out, std::size_t count) {
    if (size - at < count) return false;
    std::memcpy(out, data + at, count);
    at += count;
    return true;
  };
  for (std::uint32_t tag = 1;; ++tag) {
    usbmux::PlistNode reply;
    if (!usbmux::ReceiveReply(read, tag, reply)) break;
    if (reply.get() == nullptr) std::abort();
    std::vector<usbmuxd_device_info_t> devices;
    usbmux::ReadDeviceList(reply.get(), devices);
    for (const usbmuxd_device_info_t& device : devices) {
      if (device.handle == 0 || device.udid[0] == '\0' || device.udid[sizeof device.udid - 1] != '\0') std::abort();
    }
    if (usbmux::ConnectResult(reply.get()) > 0) std::abort();
  }
  return 0;
}
