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

InboundDispatch::InboundDispatch(InboundActions& actions, bool keys) : actions(actions), keys(keys) {}

void InboundDispatch::ProcessPacket(const char* data, int size, const IpEndpointName& sender,
                                    platform::ArrivalTime arrival) {
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (size > 0 && data[0] == '#') {
      RequireWellFramedBundle(data, size);
      ProcessBundle(osc::ReceivedBundle(packet), sender, 0, arrival);
    } else {
      RequireWellFramedMessage(data, size);
      ProcessMessage(osc::ReceivedMessage(packet), sender, arrival);
    }
  } catch (const std::exception&) {
  }
}

void InboundDispatch::ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                                    platform::ArrivalTime arrival) {
  if (depth > kMaxBundleDepth) throw osc::MalformedBundleException("bundle nesting too deep");
  // The time tag is ignored: everything is handled at once.
  for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
    if (element->Size() > 0 && element->Contents()[0] == '#') {
      RequireWellFramedBundle(element->Contents(), element->Size());
      ProcessBundle(osc::ReceivedBundle(*element), sender, depth + 1, arrival);
    } else {
      RequireWellFramedMessage(element->Contents(), element->Size());
      ProcessMessage(osc::ReceivedMessage(*element), sender, arrival);
    }
  }
}

void InboundDispatch::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                                     platform::ArrivalTime arrival) {
  actions.BeginHandling();
  try {
    HandleMessage(message, sender, arrival);
  } catch (const std::exception&) {
    // The library's argument errors and a failed allocation end this message
    // only.
  }
  actions.EndHandling();
}

void InboundDispatch::HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                                    platform::ArrivalTime arrival) {
  const std::string address = message.AddressPattern();

  // USB devices never enter the registry: a cable is trusted. A UDP source
  // that the policy refuses is not received at all, since a forged source
  // could otherwise play and type on this computer. Registration comes
  // before the dispatch, so a known address with the wrong arguments still
  // registers its sender.
  if (sender.address != IpEndpointName::ANY_ADDRESS) {
    const auto source = static_cast<std::uint32_t>(sender.address);
    if (!actions.Accepts(source)) {
      actions.Refuse(source);
      return;
    }
    if (address == "/pong") {
      actions.RemovePeer(source);
    } else {
      actions.RegisterPeer(source);
    }
  }

  const char* tags = message.TypeTags();
  const auto count = message.ArgumentCount();
  if (address == "/midi") {
    if (count == 1 && tags[0] == 'm') {
      MidiEvent event;
      event.message = message.ArgumentsBegin()->AsMidiMessage();
      event.source = SourceOf(sender);
      event.arrival = arrival;
      actions.Post(std::move(event));
    }
  } else if (address == "/sysex") {
    if (count == 1 && tags[0] == 's') {
      const char* text = message.ArgumentsBegin()->AsString();
      const std::size_t length = std::strlen(text);
      // Longer text than the port writer takes is dropped here already, so
      // it never waits in the queue to the port.
      if (SysexTextBytes(length) <= kMaxSysexBytes) {
        MidiEvent event;
        event.isSysex = true;
        event.sysex = SysexBytesFromText({text, length});
        event.source = SourceOf(sender);
        event.arrival = arrival;
        actions.Post(std::move(event));
      }
    }
  } else if (address == "/key") {
    if (keys && count == 2 && tags[0] == 's') {
      auto argument = message.ArgumentsBegin();
      const std::string text = argument->AsString();
      ++argument;
      const std::int32_t action = argument->AsInt32();  // throws unless 'i': no key is touched
      actions.PressKeys(text, action);
    }
  }
}
