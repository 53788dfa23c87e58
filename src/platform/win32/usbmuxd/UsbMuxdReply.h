// The usbmuxd protocol of the Windows client without its socket: the 16-byte
// header framing (total length, version 1, message type, tag; little-endian)
// and the plist messages. Nothing here is particular to Windows, so the same
// code is fuzzed on Linux.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "usbmuxd.h"

namespace usbmux {

constexpr std::uint32_t kHeaderSize = 16;
// Larger replies are taken as a broken service rather than read into memory.
constexpr std::uint32_t kMaxReplySize = 1 << 20;

class PlistNode {
 public:
  explicit PlistNode(plist_t node = nullptr) : node_(node) {}
  PlistNode(const PlistNode&) = delete;
  PlistNode& operator=(const PlistNode&) = delete;
  ~PlistNode() {
    if (node_ != nullptr) plist_free(node_);
  }
  plist_t get() const { return node_; }
  plist_t* out() { return &node_; }

 private:
  plist_t node_;
};

// A request dictionary with the fields every client sends.
plist_t NewRequest(const char* messageType);

// The request as it goes on the wire, header first; empty when it cannot be written.
std::vector<char> EncodeRequest(plist_t request, std::uint32_t tag);

// Fills `data` with exactly `size` bytes of the service's stream; false when
// the stream ended or the time for the reply ran out.
using ReadExactly = std::function<bool(char* data, std::size_t size)>;

// Reads messages until the one with `tag` and gives it as a dictionary; a
// binary result message becomes {"MessageType": "Result", "Number": n}.
// Messages with other tags (events have tag 0) are skipped. False for a
// stream that ends first or a message that is not well formed.
bool ReceiveReply(const ReadExactly& read, std::uint32_t tag, PlistNode& reply);

// The devices of a "ListDevices" reply, entries that are not well formed
// left out; false when the reply holds no device list.
bool ReadDeviceList(plist_t reply, std::vector<usbmuxd_device_info_t>& devices);

// What usbmuxd_connect answers for a "Connect" reply: 0 when the socket is
// now the stream to the device, otherwise a negative errno value.
int ConnectResult(plist_t reply);

}  // namespace usbmux
