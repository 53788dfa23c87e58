// Where the transports hand every OSC packet they receive: the UDP receive
// thread each datagram, the USB receive workers each frame's packet. The
// OSC service implements it; the transports know nothing more of it.
#pragma once

class IpEndpointName;

class InboundPackets {
 public:
  // `sender` is (ANY_ADDRESS, ANY_PORT) for a packet that came over USB.
  // Any thread, several at once; throws nothing.
  virtual void ProcessPacket(const char* data, int size, const IpEndpointName& sender) = 0;

 protected:
  ~InboundPackets() = default;
};
