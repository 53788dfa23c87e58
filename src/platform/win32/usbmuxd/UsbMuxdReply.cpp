/*
 * Turns usbmuxd requests into bytes and replies into plist dictionaries, leaving the transfer to
 * the read function it is given. A request starts as a dictionary to which the caller may add
 * keys; it is then encoded with a tag, and that tag picks out the reply. Both reply forms end up
 * as a dictionary, so the functions that interpret replies need not know which one arrived. Nodes
 * looked up inside a dictionary are borrowed from it and must not be freed.
 */
#include "UsbMuxdReply.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace usbmux {

namespace {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;
constexpr std::uint32_t kResultMessage = 1;

enum Result : std::uint64_t { kResultOk = 0, kResultBadDevice = 2, kResultRefused = 3 };

// Shifting makes the byte order independent of the machine: 416 (0x1A0) is written as A0 01 00 00.
void PutLittleEndian(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t GetLittleEndian(const char* at) {
  std::uint32_t value = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits
  // with ones.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

// On false, value is left as it was, so a default set by the caller stands.
bool GetUint(plist_t dict, const char* key, std::uint64_t& value) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_UINT) return false;
  plist_get_uint_val(item, &value);
  return true;
}

std::string GetString(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return {};
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

bool ReadDevice(plist_t entry, usbmuxd_device_info_t& device) {
  if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) return false;
  plist_t properties = plist_dict_get_item(entry, "Properties");
  if (properties == nullptr || plist_get_node_type(properties) != PLIST_DICT) return false;
  std::uint64_t id = 0, product = 0;
  // Handle 0 marks the end of the list given to callers, so a device with that id would hide those
  // after it. An id above 32 bits would be cut to another number.
  if (!GetUint(properties, "DeviceID", id) || id == 0 || id > UINT32_MAX) return false;
  // The product id is optional and stays 0 when absent.
  GetUint(properties, "ProductID", product);
  // Only the text before a zero byte names the device, as it does for every
  // reader of the C string.
  std::string udid = GetString(properties, "SerialNumber");
  udid.resize(std::strlen(udid.c_str()));
  if (udid.empty()) return false;
  device = usbmuxd_device_info_t{};
  device.handle = static_cast<std::uint32_t>(id);
  device.product_id = static_cast<std::uint32_t>(product);
  // Copies at most 43 of the 44 bytes; the struct was zeroed above, so the text stays terminated.
  std::memcpy(device.udid, udid.data(), std::min(udid.size(), sizeof device.udid - 1));
  device.conn_type =
      GetString(properties, "ConnectionType") == "Network" ? CONNECTION_TYPE_NETWORK : CONNECTION_TYPE_USB;
  return true;
}

}  // namespace

// The caller owns the dictionary and must free it; the dictionary takes over the values set in it.
plist_t NewRequest(const char* messageType) {
  plist_t request = plist_new_dict();
  plist_dict_set_item(request, "MessageType", plist_new_string(messageType));
  plist_dict_set_item(request, "ClientVersionString", plist_new_string("quorvane-usbmuxd-client"));
  plist_dict_set_item(request, "ProgName", plist_new_string("Quorvane Bridge"));
  plist_dict_set_item(request, "kLibUSBMuxVersion", plist_new_uint(3));
  return request;
}

std::vector<char> EncodeRequest(plist_t request, std::uint32_t tag) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(request, &xml, &length);
  if (xml == nullptr) return {};
  std::vector<char> message(kHeaderSize + length);
  // The length field counts the header too: 400 bytes of XML give 416.
  PutLittleEndian(message.data(), kHeaderSize + length);
  PutLittleEndian(message.data() + 4, kProtocolVersion);
  PutLittleEndian(message.data() + 8, kPlistMessage);
  PutLittleEndian(message.data() + 12, tag);
  std::memcpy(message.data() + kHeaderSize, xml, length);
  plist_to_xml_free(xml);
  return message;
}

// The reply must be passed in empty, because writing through out() does not free a node already
// held.
bool ReceiveReply(const ReadExactly& read, std::uint32_t tag, PlistNode& reply) {
  for (;;) {
    char header[kHeaderSize];
    if (!read(header, sizeof header)) return false;
    const std::uint32_t length = GetLittleEndian(header);
    const std::uint32_t type = GetLittleEndian(header + 8);
    const std::uint32_t replyTag = GetLittleEndian(header + 12);
    // Checked before the subtraction below, which would wrap to a huge size for a length under 16.
    if (length < kHeaderSize || length > kMaxReplySize) return false;
    std::vector<char> body(length - kHeaderSize);
    if (!body.empty() && !read(body.data(), body.size())) return false;
    // The body has been read by now even for a foreign tag, so the next read begins at a header.
    if (replyTag != tag) continue;
    if (type == kResultMessage) {
      // The result code is the first four bytes of the body; any further bytes are ignored.
      if (body.size() < 4) return false;
      plist_t result = plist_new_dict();
      plist_dict_set_item(result, "MessageType", plist_new_string("Result"));
      plist_dict_set_item(result, "Number", plist_new_uint(GetLittleEndian(body.data())));
      *reply.out() = result;
      return true;
    }
    if (type != kPlistMessage || body.empty()) return false;
    plist_from_xml(body.data(), static_cast<std::uint32_t>(body.size()), reply.out());
    return reply.get() != nullptr && plist_get_node_type(reply.get()) == PLIST_DICT;
  }
}

bool ReadDeviceList(plist_t reply, std::vector<usbmuxd_device_info_t>& devices) {
  plist_t list = reply != nullptr ? plist_dict_get_item(reply, "DeviceList") : nullptr;
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) return false;
  const std::uint32_t count = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < count; ++i) {
    usbmuxd_device_info_t device;
    if (ReadDevice(plist_array_get_item(list, i), device)) devices.push_back(device);
  }
  return true;
}

int ConnectResult(plist_t reply) {
  std::uint64_t number = 0;
  // A reply without an unsigned "Number" is malformed, which is kept apart from a refusal by the
  // service.
  if (reply == nullptr || !GetUint(reply, "Number", number)) return -EBADMSG;
  switch (number) {
    case kResultOk:
      return 0;
    case kResultBadDevice:
      return -ENODEV;
    case kResultRefused:
      return -ECONNREFUSED;
    default:
      return -EBADF;
  }
}

}  // namespace usbmux
