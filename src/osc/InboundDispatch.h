// The inbound dispatch: what each OSC packet from a UDP source or a USB
// device asks of the bridge. It walks the packet, bundles included, and
// returns one decision for each message; OSCManager carries them out. The
// dispatch itself holds no socket, queue, registry or keyboard, and takes
// no lock.
#pragma once

#include <ip/IpEndpointName.h>
#include <osc/OscReceivedElements.h>

#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "hub/MidiEvent.h"
#include "platform/Time.h"

// Bundles inside the outermost one that are still handled.
constexpr int kMaxBundleDepth = 10;

// What one message asks for. A message from a UDP source registers it as a
// peer ("/pong": makes it leave), whatever else it carries, once the source
// is accepted at all; a message from a USB device (sender ANY_ADDRESS) has
// no peer step. Then at most one action.
struct InboundDecision {
  enum class Peer : std::uint8_t { None, Register, Leave };
  enum class Action : std::uint8_t { None, Play, PressKeys };
  Peer peer = Peer::None;
  Action action = Action::None;
  MidiEvent event;   // Play: a record for the port ("/midi", "/sysex")
  std::string keys;  // PressKeys: the key text and its action
  std::int32_t keyAction = 0;
};

class InboundDispatch {
 public:
  // `keys` false: "/key" is ignored.
  explicit InboundDispatch(bool keys);

  // Appends the packet's decisions to `out`, in order. What was decided
  // before a fault in the packet stays; the rest of it is dropped. Throws
  // nothing. The MIDI in it carries `arrival`, when the packet reached the
  // computer (the epoch: not known).
  void Decide(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival,
              std::pmr::vector<InboundDecision>& out) const;

  // Whether "/key" is carried out.
  bool KeysOn() const { return keys; }

 private:
  void DecideBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                    platform::ArrivalTime arrival, std::pmr::vector<InboundDecision>& out) const;
  void DecideMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival,
                     std::pmr::vector<InboundDecision>& out) const;
  // The action of DecideMessage's decision; may throw on wrong arguments.
  void DecideAction(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival,
                    InboundDecision& decision) const;

  const bool keys;
};
