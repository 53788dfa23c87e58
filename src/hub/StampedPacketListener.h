// What a receive path hands an inbound OSC packet to when it knows when the
// packet reached the computer, beside oscpack's PacketListener.
#pragma once

#include <ip/IpEndpointName.h>

#include "platform/Time.h"

class StampedPacketListener {
 public:
  virtual void ProcessPacket(const char* data, int size, const IpEndpointName& sender,
                             platform::ArrivalTime arrival) = 0;

 protected:
  ~StampedPacketListener() = default;
};
