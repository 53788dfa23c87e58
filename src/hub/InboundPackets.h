// Where the transports hand every OSC packet they receive: the UDP receive
// thread each datagram, the USB receive workers each frame's packet. The
// OSC service implements it; the transports know nothing more of it.
#pragma once

#include "platform/Time.h"

class IpEndpointName;

class InboundPackets {
 public:
  // `sender` is (ANY_ADDRESS, ANY_PORT) for a packet that came over USB.
  // Any thread, several at once; throws nothing.
  virtual void ProcessPacket(const char* data, int size, const IpEndpointName& sender) = 0;
  // The same for a packet that reached the computer at `arrival`, so that
  // its MIDI reaches the port in the rhythm it came; a receiver that keeps
  // no moments takes it as the one above.
  virtual void ProcessPacket(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival) {
    (void)arrival;
    ProcessPacket(data, size, sender);
  }

 protected:
  ~InboundPackets() = default;
};
