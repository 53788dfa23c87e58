#include "osc/InboundDispatch.h"

#include <osc/OscException.h>

#include <cstring>
#include <exception>
#include <utility>

#include "hub/MidiMonitor.h"
#include "osc/PacketFraming.h"
#include "osc/SysexText.h"

namespace {

// For the monitor: UDP records name their sender; USB ones the connection
// that the receiving worker serves.
MidiSource SourceOf(const IpEndpointName& sender) {
  if (sender.address == IpEndpointName::ANY_ADDRESS) return ThreadMidiSource();
  return {MidiSource::Kind::Udp, static_cast<std::uint32_t>(sender.address)};
}

}  // namespace

InboundDispatch::InboundDispatch(bool keys) : keys(keys) {}

void InboundDispatch::Decide(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival,
                             std::pmr::vector<InboundDecision>& out) const {
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (size > 0 && data[0] == '#') {
      RequireWellFramedBundle(data, size);
      DecideBundle(osc::ReceivedBundle(packet), sender, 0, arrival, out);
    } else {
      RequireWellFramedMessage(data, size);
      DecideMessage(osc::ReceivedMessage(packet), sender, arrival, out);
    }
  } catch (const std::exception&) {
  }
}

void InboundDispatch::DecideBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                                   platform::ArrivalTime arrival, std::pmr::vector<InboundDecision>& out) const {
  if (depth > kMaxBundleDepth) throw osc::MalformedBundleException("bundle nesting too deep");
  // The time tag is ignored: everything is handled at once.
  for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
    if (element->Size() > 0 && element->Contents()[0] == '#') {
      RequireWellFramedBundle(element->Contents(), element->Size());
      DecideBundle(osc::ReceivedBundle(*element), sender, depth + 1, arrival, out);
    } else {
      RequireWellFramedMessage(element->Contents(), element->Size());
      DecideMessage(osc::ReceivedMessage(*element), sender, arrival, out);
    }
  }
}

// USB devices never enter the registry: a cable is trusted. The peer step
// comes before the action, so a known address with the wrong arguments
// still registers its sender.
void InboundDispatch::DecideMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                                    platform::ArrivalTime arrival, std::pmr::vector<InboundDecision>& out) const {
  InboundDecision& decision = out.emplace_back();
  const char* address = message.AddressPattern();
  if (sender.address != IpEndpointName::ANY_ADDRESS) {
    decision.peer = std::strcmp(address, "/pong") == 0 ? InboundDecision::Peer::Leave : InboundDecision::Peer::Register;
  }
  try {
    DecideAction(message, sender, arrival, decision);
  } catch (const std::exception&) {
    // The library's argument errors and a failed allocation end this
    // message's action only.
    decision.action = InboundDecision::Action::None;
  }
}

void InboundDispatch::DecideAction(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                                   platform::ArrivalTime arrival, InboundDecision& decision) const {
  const std::string address = message.AddressPattern();
  const char* tags = message.TypeTags();
  const auto count = message.ArgumentCount();
  if (address == "/midi") {
    if (count == 1 && tags[0] == 'm') {
      decision.event.message = message.ArgumentsBegin()->AsMidiMessage();
      decision.event.source = SourceOf(sender);
      decision.event.arrival = arrival;
      decision.action = InboundDecision::Action::Play;
    }
  } else if (address == "/sysex") {
    if (count == 1 && tags[0] == 's') {
      const char* text = message.ArgumentsBegin()->AsString();
      const std::size_t length = std::strlen(text);
      // Longer text than the port writer takes is dropped here already, so
      // it never waits in the queue to the port.
      if (SysexTextBytes(length) <= kMaxSysexBytes) {
        decision.event.isSysex = true;
        decision.event.sysex = SysexBytesFromText({text, length});
        decision.event.source = SourceOf(sender);
        decision.event.arrival = arrival;
        decision.action = InboundDecision::Action::Play;
      }
    }
  } else if (address == "/key") {
    if (keys && count == 2 && tags[0] == 's') {
      auto argument = message.ArgumentsBegin();
      std::string text = argument->AsString();
      ++argument;
      const std::int32_t action = argument->AsInt32();  // throws unless 'i': no key is touched
      decision.keys = std::move(text);
      decision.keyAction = action;
      decision.action = InboundDecision::Action::PressKeys;
    }
  }
}
