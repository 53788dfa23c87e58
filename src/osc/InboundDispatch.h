// The inbound dispatch: what each OSC packet from a UDP source or a USB
// device asks of the bridge. It walks the packet, bundles included, and
// decides for each message; its InboundActions carry the decisions out, so
// the dispatch itself holds no socket, window, registry or keyboard.
#pragma once

#include <ip/IpEndpointName.h>
#include <osc/OscReceivedElements.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hub/MidiEvent.h"
#include "platform/Time.h"

// Bundles inside the outermost one that are still handled.
constexpr int kMaxBundleDepth = 10;

// What the dispatch asks for. The calls for one message come between its
// BeginHandling and EndHandling, in this order: for a UDP source, Accepts,
// then either Refuse (and nothing more for the message) or one of
// RegisterPeer and RemovePeer; then at most one of Post and PressKeys. A
// message from a USB device (sender ANY_ADDRESS) has no source calls.
class InboundActions {
 public:
  virtual ~InboundActions() = default;
  virtual void BeginHandling() = 0;
  // Also after a message whose arguments were wrong.
  virtual void EndHandling() = 0;
  // Whether the UDP `source` is received at all.
  virtual bool Accepts(std::uint32_t source) = 0;
  virtual void Refuse(std::uint32_t source) = 0;
  // Every message from an accepted UDP source but "/pong".
  virtual void RegisterPeer(std::uint32_t source) = 0;
  // "/pong".
  virtual void RemovePeer(std::uint32_t source) = 0;
  // A record for the port ("/midi", "/sysex").
  virtual void Post(MidiEvent&& event) = 0;
  virtual void PressKeys(const std::string& text, std::int32_t action) = 0;
};

class InboundDispatch {
 public:
  // `keys` false: "/key" is ignored.
  InboundDispatch(InboundActions& actions, bool keys);

  // What was handled before a fault in the packet stays handled; the rest of
  // it is dropped. Throws nothing. The MIDI in it carries `arrival`, when
  // the packet reached the computer (the epoch: not known).
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival = {});

  // Whether "/key" is carried out.
  bool KeysOn() const { return keys; }

 private:
  void ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                     platform::ArrivalTime arrival);
  void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival);
  // The body of ProcessMessage, between BeginHandling and EndHandling.
  void HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival);

  InboundActions& actions;
  const bool keys;
};
