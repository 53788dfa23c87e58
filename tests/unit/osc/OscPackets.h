// Building OSC packets for the tests: well-formed ones through oscpack and
// malformed ones byte by byte.
#pragma once

#include <ip/IpEndpointName.h>
#include <osc/OscOutboundPacketStream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/UdpPeer.h"

using Bytes = std::vector<char>;

template <typename Write>
Bytes Osc(Write write, std::size_t capacity = 70000) {
  std::vector<char> buffer(capacity);
  osc::OutboundPacketStream stream(buffer.data(), buffer.size());
  write(stream);
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// A message "/address" with the arguments streamed by `args`.
template <typename Args>
Bytes Message(const char* address, Args args) {
  return Osc([&](osc::OutboundPacketStream& p) {
    p << osc::BeginMessage(address);
    args(p);
    p << osc::EndMessage;
  });
}
inline Bytes Message(const char* address) {
  return Message(address, [](osc::OutboundPacketStream&) {});
}

// Raw bytes, composed piece by piece.
class Raw {
 public:
  // The text, its terminating zero and padding to a multiple of four.
  Raw& Str(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back('\0');
    while (bytes_.size() % 4) bytes_.push_back('\0');
    return *this;
  }
  // The characters only: no terminator, no padding.
  Raw& Chars(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Raw& Int(std::int64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
  }
  Raw& Append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  // A bundle element: the size, then the bytes.
  Raw& Element(const Bytes& contents) {
    Int(static_cast<std::int64_t>(contents.size()));
    return Append(contents);
  }
  Raw& BundleHeader() { return Str("#bundle").Int(0).Int(1); }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline IpEndpointName Udp(const char* address, int port = 50000) {
  return IpEndpointName(UdpPeer::Parse(address), port);
}
inline IpEndpointName Usb() { return IpEndpointName(IpEndpointName::ANY_ADDRESS, IpEndpointName::ANY_PORT); }
