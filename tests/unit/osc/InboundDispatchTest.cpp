// The dispatch on its own: packet and sender in, its decisions out, in
// order, each message's between "begin" and "end". Whether a UDP source is
// accepted at all is the manager's to judge (InboundSourcesTest). No
// socket, queue, registry or keyboard.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "hub/Ipv4Text.h"
#include "hub/MidiMonitor.h"
#include "osc/InboundDispatch.h"
#include "support/RowText.h"

namespace {

using Steps = std::vector<std::string>;

// The decisions as steps, and the source of each record decided.
struct Decided {
  Steps steps;
  std::vector<MidiSource> sources;
};

Decided Decide(const Bytes& packet, const IpEndpointName& sender, bool keys) {
  InboundDispatch dispatch(keys);
  std::pmr::vector<InboundDecision> decisions;
  dispatch.Decide(packet.data(), static_cast<int>(packet.size()), sender, {}, decisions);
  Decided decided;
  const std::string source = DottedAddress(static_cast<std::uint32_t>(sender.address));
  for (const InboundDecision& d : decisions) {
    decided.steps.push_back("begin");
    if (d.peer == InboundDecision::Peer::Register) decided.steps.push_back("register " + source);
    if (d.peer == InboundDecision::Peer::Leave) decided.steps.push_back("remove " + source);
    if (d.action == InboundDecision::Action::Play) {
      decided.sources.push_back(d.event.source);
      if (d.event.isSysex) {
        decided.steps.push_back("post sysex " + Visible(d.event.sysex));
      } else {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", d.event.message);
        decided.steps.push_back(std::string("post midi ") + text);
      }
    } else if (d.action == InboundDecision::Action::PressKeys) {
      decided.steps.push_back("keys " + d.keys + " " + std::to_string(d.keyAction));
    }
    decided.steps.push_back("end");
  }
  return decided;
}

struct DispatchCase {
  const char* name;
  Bytes packet;
  IpEndpointName sender;
  Steps steps;
  bool keys = true;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

Bytes Midi(std::uint32_t value) {
  return Message("/midi", [=](osc::OutboundPacketStream& p) { p << osc::MidiMessage(value); });
}
Bytes Key(const char* text, int action) {
  return Message("/key", [=](osc::OutboundPacketStream& p) { p << text << action; });
}

// An outermost bundle with `deepest` bundles nested inside it, each holding
// "/midi" with its depth first.
void Chain(osc::OutboundPacketStream& p, int depth, int deepest) {
  p << osc::BeginBundleImmediate << osc::BeginMessage("/midi") << osc::MidiMessage(depth) << osc::EndMessage;
  if (depth < deepest) Chain(p, depth + 1, deepest);
  p << osc::EndBundle;
}
Bytes Nested(int deepest) {
  return Osc([=](osc::OutboundPacketStream& p) { Chain(p, 0, deepest); });
}
Steps PostedFromUsb(int first, int last) {
  Steps steps;
  for (int d = first; d <= last; ++d) {
    char text[32];
    std::snprintf(text, sizeof text, "post midi %08X", d);
    steps.insert(steps.end(), {"begin", text, "end"});
  }
  return steps;
}

const DispatchCase kCases[] = {
    {"udp_midi_registers_before_it_posts",
     Midi(0x00403C90),
     Udp("10.0.0.2"),
     {"begin", "register 10.0.0.2", "post midi 00403C90", "end"}},
    {"usb_midi_has_no_source_steps", Midi(0x00403C90), Usb(), {"begin", "post midi 00403C90", "end"}},
    {"pong_removes_and_posts_nothing", Message("/pong"), Udp("10.0.0.5"), {"begin", "remove 10.0.0.5", "end"}},
    {"pong_from_usb_does_nothing", Message("/pong"), Usb(), {"begin", "end"}},
    {"ping_only_registers", Message("/ping"), Udp("10.0.0.4", 1234), {"begin", "register 10.0.0.4", "end"}},
    // Any source: the manager refuses before it carries out anything.
    {"any_udp_source_registers_and_acts",
     Key("ESC", 3),
     Udp("192.0.2.1"),
     {"begin", "register 192.0.2.1", "keys ESC 3", "end"}},
    {"midi_three_ints_registers_only",
     Message("/midi", [](auto& p) { p << 0x90 << 0x3C << 0x40; }),
     Udp("10.0.0.2"),
     {"begin", "register 10.0.0.2", "end"}},
    {"address_compared_exactly",
     Message("/midi/", [](auto& p) { p << osc::MidiMessage(0x90); }),
     Udp("10.0.0.2"),
     {"begin", "register 10.0.0.2", "end"}},
    {"sysex_text_posted_as_bytes",
     Message("/sysex", [](auto& p) { p << "F07E7F0601F7"; }),
     Usb(),
     {"begin", "post sysex \"\\xF0~\\x7F\\x06\\x01\\xF7\"", "end"}},
    {"sysex_longer_than_the_port_takes_not_posted",
     Message("/sysex", [](auto& p) { p << std::string(64002, 'F').c_str(); }),
     Usb(),
     {"begin", "end"}},
    {"sysex_int_argument_not_posted", Message("/sysex", [](auto& p) { p << 5; }), Usb(), {"begin", "end"}},
    {"key_string_and_int_presses",
     Key("CONTROL+SHIFT+ESC", 3),
     Udp("10.0.0.10"),
     {"begin", "register 10.0.0.10", "keys CONTROL+SHIFT+ESC 3", "end"}},
    {"key_two_strings_ends_the_message_after_registering",
     Message("/key",
             [](auto& p) {
               p << "ESC"
                 << "3";
             }),
     Udp("10.0.0.10"),
     {"begin", "register 10.0.0.10", "end"}},
    {"key_int_then_string_ignored", Message("/key", [](auto& p) { p << 3 << "ESC"; }), Usb(), {"begin", "end"}},
    {"key_single_argument_ignored", Message("/key", [](auto& p) { p << "ESC"; }), Usb(), {"begin", "end"}},
    {"keys_off_ignores_key_and_still_registers",
     Key("ESC", 3),
     Udp("10.0.0.10"),
     {"begin", "register 10.0.0.10", "end"},
     false},
    {"keys_off_still_posts_midi", Midi(0x91), Usb(), {"begin", "post midi 00000091", "end"}, false},
    {"bundle_bounds_each_message",
     Osc([](auto& p) {
       p << osc::BeginBundleImmediate << osc::BeginMessage("/pong") << osc::EndMessage << osc::BeginMessage("/ping")
         << osc::EndMessage << osc::EndBundle;
     }),
     Udp("10.0.0.7"),
     {"begin", "remove 10.0.0.7", "end", "begin", "register 10.0.0.7", "end"}},
    {"ten_nested_levels_handled", Nested(10), Usb(), PostedFromUsb(0, 10)},
    {"eleventh_level_ends_the_packet", Nested(11), Usb(), PostedFromUsb(0, 10)},
    {"malformed_element_ends_the_packet_where_it_is",
     Raw().BundleHeader().Element(Midi(1)).Element(Raw().Chars("/mid")).Element(Midi(3)), Usb(), PostedFromUsb(1, 1)},
    {"malformed_message_never_begins", Raw().Chars("/mid"), Udp("10.0.0.2"), {}},
    {"empty_packet_does_nothing", Bytes{}, Udp("10.0.0.9"), {}},
};

class InboundDispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(InboundDispatchTable, DecidesThese) {
  const DispatchCase& c = GetParam();
  EXPECT_EQ(Decide(c.packet, c.sender, c.keys).steps, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Rows, InboundDispatchTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// Each record names where it came from, for the monitor: a UDP sender's
// address, or over USB the source that the receiving worker set on its
// thread.
TEST(InboundDispatch, RecordsNameTheirSource) {
  const MidiSource usbDevice{MidiSource::Kind::Usb, 7};
  const struct {
    const char* name;
    Bytes packet;
    IpEndpointName sender;
    MidiSource threadSource;
    MidiSource expected;
  } cases[] = {
      {"udp_midi", Midi(0x90), Udp("10.0.0.2"), usbDevice, {MidiSource::Kind::Udp, UdpPeer::Parse("10.0.0.2")}},
      {"udp_sysex",
       Message("/sysex", [](auto& p) { p << "F0F7"; }),
       Udp("10.0.0.3"),
       {},
       {MidiSource::Kind::Udp, UdpPeer::Parse("10.0.0.3")}},
      {"usb_midi", Midi(0x90), Usb(), usbDevice, usbDevice},
      {"usb_sysex", Message("/sysex", [](auto& p) { p << "F0F7"; }), Usb(), usbDevice, usbDevice},
      {"usb_without_a_thread_source", Midi(0x90), Usb(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetThreadMidiSource(c.threadSource);
    const Decided decided = Decide(c.packet, c.sender, true);
    ASSERT_EQ(decided.sources.size(), 1u);
    EXPECT_EQ(decided.sources[0].kind, c.expected.kind);
    EXPECT_EQ(decided.sources[0].id, c.expected.id);
  }
  SetThreadMidiSource({});
}

}  // namespace
