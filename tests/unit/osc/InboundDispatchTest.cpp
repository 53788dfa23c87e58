// The dispatch on its own: packet and sender in, the actions it asks for
// out, in order, with the bounds of each message (where the manager holds
// its lock). No socket, window, registry or keyboard.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "hub/Ipv4Text.h"
#include "hub/MidiMonitor.h"
#include "osc/InboundDispatch.h"
#include "support/RowText.h"

namespace {

using Steps = std::vector<std::string>;

class RecordingActions : public InboundActions {
 public:
  explicit RecordingActions(std::set<std::uint32_t> refused) : refused(std::move(refused)) {}

  void BeginHandling() override { steps.push_back("begin"); }
  void EndHandling() override { steps.push_back("end"); }
  bool Accepts(std::uint32_t source) override {
    steps.push_back("accepts " + DottedAddress(source));
    return refused.count(source) == 0;
  }
  void Refuse(std::uint32_t source) override { steps.push_back("refuse " + DottedAddress(source)); }
  void RegisterPeer(std::uint32_t source) override { steps.push_back("register " + DottedAddress(source)); }
  void RemovePeer(std::uint32_t source) override { steps.push_back("remove " + DottedAddress(source)); }
  void Post(MidiEvent&& event) override {
    sources.push_back(event.source);
    if (event.isSysex) {
      steps.push_back("post sysex " + Visible(event.sysex));
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "%08X", event.message);
      steps.push_back(std::string("post midi ") + text);
    }
  }
  void PressKeys(const std::string& text, std::int32_t action) override {
    steps.push_back("keys " + text + " " + std::to_string(action));
  }

  const std::set<std::uint32_t> refused;
  Steps steps;
  std::vector<MidiSource> sources;  // of each record posted
};

struct DispatchCase {
  const char* name;
  Bytes packet;
  IpEndpointName sender;
  Steps steps;
  bool keys = true;
  std::set<std::uint32_t> refused = {};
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

const std::uint32_t kRefused = UdpPeer::Parse("192.0.2.1");

const DispatchCase kCases[] = {
    {"udp_midi_registers_before_it_posts",
     Midi(0x00403C90),
     Udp("10.0.0.2"),
     {"begin", "accepts 10.0.0.2", "register 10.0.0.2", "post midi 00403C90", "end"}},
    {"usb_midi_has_no_source_steps", Midi(0x00403C90), Usb(), {"begin", "post midi 00403C90", "end"}},
    {"pong_removes_and_posts_nothing",
     Message("/pong"),
     Udp("10.0.0.5"),
     {"begin", "accepts 10.0.0.5", "remove 10.0.0.5", "end"}},
    {"pong_from_usb_does_nothing", Message("/pong"), Usb(), {"begin", "end"}},
    {"ping_only_registers",
     Message("/ping"),
     Udp("10.0.0.4", 1234),
     {"begin", "accepts 10.0.0.4", "register 10.0.0.4", "end"}},
    {"refused_source_is_refused_and_nothing_else",
     Key("ESC", 3),
     Udp("192.0.2.1"),
     {"begin", "accepts 192.0.2.1", "refuse 192.0.2.1", "end"},
     true,
     {kRefused}},
    {"refused_pong_removes_nothing",
     Message("/pong"),
     Udp("192.0.2.1"),
     {"begin", "accepts 192.0.2.1", "refuse 192.0.2.1", "end"},
     true,
     {kRefused}},
    {"usb_is_never_asked_about", Midi(0x90), Usb(), {"begin", "post midi 00000090", "end"}, true, {0xFFFFFFFFu}},
    {"midi_three_ints_registers_only",
     Message("/midi", [](auto& p) { p << 0x90 << 0x3C << 0x40; }),
     Udp("10.0.0.2"),
     {"begin", "accepts 10.0.0.2", "register 10.0.0.2", "end"}},
    {"address_compared_exactly",
     Message("/midi/", [](auto& p) { p << osc::MidiMessage(0x90); }),
     Udp("10.0.0.2"),
     {"begin", "accepts 10.0.0.2", "register 10.0.0.2", "end"}},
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
     {"begin", "accepts 10.0.0.10", "register 10.0.0.10", "keys CONTROL+SHIFT+ESC 3", "end"}},
    {"key_two_strings_ends_the_message_after_registering",
     Message("/key",
             [](auto& p) {
               p << "ESC"
                 << "3";
             }),
     Udp("10.0.0.10"),
     {"begin", "accepts 10.0.0.10", "register 10.0.0.10", "end"}},
    {"key_int_then_string_ignored", Message("/key", [](auto& p) { p << 3 << "ESC"; }), Usb(), {"begin", "end"}},
    {"key_single_argument_ignored", Message("/key", [](auto& p) { p << "ESC"; }), Usb(), {"begin", "end"}},
    {"keys_off_ignores_key_and_still_registers",
     Key("ESC", 3),
     Udp("10.0.0.10"),
     {"begin", "accepts 10.0.0.10", "register 10.0.0.10", "end"},
     false},
    {"keys_off_still_posts_midi", Midi(0x91), Usb(), {"begin", "post midi 00000091", "end"}, false},
    {"bundle_bounds_each_message",
     Osc([](auto& p) {
       p << osc::BeginBundleImmediate << osc::BeginMessage("/pong") << osc::EndMessage << osc::BeginMessage("/ping")
         << osc::EndMessage << osc::EndBundle;
     }),
     Udp("10.0.0.7"),
     {"begin", "accepts 10.0.0.7", "remove 10.0.0.7", "end", "begin", "accepts 10.0.0.7", "register 10.0.0.7", "end"}},
    {"ten_nested_levels_handled", Nested(10), Usb(), PostedFromUsb(0, 10)},
    {"eleventh_level_ends_the_packet", Nested(11), Usb(), PostedFromUsb(0, 10)},
    {"malformed_element_ends_the_packet_where_it_is",
     Raw().BundleHeader().Element(Midi(1)).Element(Raw().Chars("/mid")).Element(Midi(3)), Usb(), PostedFromUsb(1, 1)},
    {"malformed_message_never_begins", Raw().Chars("/mid"), Udp("10.0.0.2"), {}},
    {"empty_packet_does_nothing", Bytes{}, Udp("10.0.0.9"), {}},
};

class InboundDispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(InboundDispatchTable, AsksForTheseActions) {
  const DispatchCase& c = GetParam();
  RecordingActions actions(c.refused);
  InboundDispatch dispatch(actions, c.keys);
  dispatch.ProcessPacket(c.packet.data(), static_cast<int>(c.packet.size()), c.sender);
  EXPECT_EQ(actions.steps, c.steps);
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
    RecordingActions actions({});
    InboundDispatch dispatch(actions, true);
    dispatch.ProcessPacket(c.packet.data(), static_cast<int>(c.packet.size()), c.sender);
    ASSERT_EQ(actions.sources.size(), 1u);
    EXPECT_EQ(actions.sources[0].kind, c.expected.kind);
    EXPECT_EQ(actions.sources[0].id, c.expected.id);
  }
  SetThreadMidiSource({});
}

}  // namespace
