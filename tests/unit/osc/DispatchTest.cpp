#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"

namespace {

struct Sent {
  Bytes packet;
  IpEndpointName sender;
};

struct Expected {
  bool isSysex;
  std::uint32_t message;
  std::string sysex;
  bool operator==(const Expected&) const = default;
};
Expected Short(std::uint32_t message) { return {false, message, ""}; }
Expected Sysex(const std::string& bytes) { return {true, 0, bytes}; }

void PrintTo(const Expected& e, std::ostream* os) {
  if (e.isSysex) {
    *os << "sysex";
    for (unsigned char c : e.sysex) *os << ' ' << std::hex << static_cast<int>(c);
  } else {
    *os << "short 0x" << std::hex << e.message;
  }
}

struct DispatchCase {
  const char* name;
  std::vector<Sent> sent;
  std::vector<Expected> events;
  std::vector<const char*> peers;
  std::vector<KeyEvent> keys;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

Bytes Midi(std::uint32_t value) {
  return Message("/midi", [=](osc::OutboundPacketStream& p) { p << osc::MidiMessage(value); });
}

// An outermost bundle with `levels` bundles nested inside it; the bundle at
// depth d holds "/midi" d + 1, then the deeper bundle, then "/midi" 100 + d.
void NestedBundle(osc::OutboundPacketStream& p, int depth, int deepest) {
  p << osc::BeginBundleImmediate << osc::BeginMessage("/midi") << osc::MidiMessage(depth + 1) << osc::EndMessage;
  // The deeper bundle sits between the two messages of this one, so the second message shows
  // whether handling came back out of it.
  if (depth < deepest) NestedBundle(p, depth + 1, deepest);
  p << osc::BeginMessage("/midi") << osc::MidiMessage(100 + depth) << osc::EndMessage << osc::EndBundle;
}
Bytes Nested(int deepest) {
  return Osc([=](osc::OutboundPacketStream& p) { NestedBundle(p, 0, deepest); });
}
// Events expected when the bundles at depth 0 to handledDepth are entered. For handledDepth 10
// these are 1 to 11 on the way in and, with tail, 110 down to 100 on the way out. Without tail the
// packet was given up at the deepest point, so no closing message of any level was reached.
std::vector<Expected> NestedEvents(int handledDepth, bool tail) {
  std::vector<Expected> events;
  for (int d = 0; d <= handledDepth; ++d) events.push_back(Short(d + 1));
  if (tail) {
    for (int d = handledDepth; d >= 0; --d) events.push_back(Short(100 + d));
  }
  return events;
}

constexpr std::uint8_t kControl = 17, kShift = 16, kEscape = 27;

const DispatchCase kCases[] = {
    {"midi_m_argument_posts_packed_message",
     {{Raw().Str("/midi").Str(",m").Int(0x00403C90), Udp("10.0.0.2")}},
     {Short(0x00403C90)},
     {"10.0.0.2"},
     {}},
    {"midi_three_ints_registers_only",
     {{Message("/midi", [](auto& p) { p << 0x90 << 0x3C << 0x40; }), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2"},
     {}},
    {"midi_m_and_i_registers_only",
     {{Message("/midi", [](auto& p) { p << osc::MidiMessage(0x00403C90) << 1; }), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2"},
     {}},
    {"midi_without_arguments_registers_only", {{Message("/midi"), Udp("10.0.0.2")}}, {}, {"10.0.0.2"}, {}},
    {"upper_case_address_ignored",
     {{Message("/MIDI", [](auto& p) { p << osc::MidiMessage(0x00403C90); }), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2"},
     {}},
    {"trailing_slash_ignored",
     {{Message("/midi/", [](auto& p) { p << osc::MidiMessage(0x00403C90); }), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2"},
     {}},
    {"sub_address_ignored",
     {{Message("/midi/1", [](auto& p) { p << osc::MidiMessage(0x00403C90); }), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2"},
     {}},
    {"sysex_text_passed_as_its_bytes",
     {{Message("/sysex", [](auto& p) { p << "F07E7F0601F7"; }), Udp("10.0.0.3")}},
     {Sysex(std::string("\xF0\x7E\x7F\x06\x01\xF7"))},
     {"10.0.0.3"},
     {}},
    {"sysex_lower_case_text_passed_as_strtol_reads_its_pairs",
     {{Message("/sysex", [](auto& p) { p << "f0 7e zz"; }), Usb()}},
     {Sysex(std::string("\xF0\x07\x0E\x00", 4))},
     {},
     {}},
    {"sysex_of_32000_bytes_passed",
     {{Message("/sysex", [](auto& p) { p << std::string(64001, 'F').c_str(); }), Usb()}},
     {Sysex(std::string(32000, '\xFF'))},
     {},
     {}},
    {"sysex_longer_than_the_port_takes_dropped_at_arrival",
     {{Message("/sysex", [](auto& p) { p << std::string(64002, 'F').c_str(); }), Udp("10.0.0.3")}},
     {},
     {"10.0.0.3"},
     {}},
    {"sysex_int_argument_ignored",
     {{Message("/sysex", [](auto& p) { p << 5; }), Udp("10.0.0.3")}},
     {},
     {"10.0.0.3"},
     {}},
    {"sysex_two_strings_ignored",
     {{Message("/sysex",
               [](auto& p) {
                 p << "F0"
                   << "F7";
               }),
       Udp("10.0.0.3")}},
     {},
     {"10.0.0.3"},
     {}},
    {"ping_registers", {{Message("/ping"), Udp("10.0.0.4", 1234)}}, {}, {"10.0.0.4"}, {}},
    {"unknown_address_registers",
     {{Message("/hello", [](auto& p) { p << 1.5f; }), Udp("10.0.0.4")}},
     {},
     {"10.0.0.4"},
     {}},
    {"same_address_other_port_once",
     {{Message("/ping"), Udp("10.0.0.4", 1)}, {Message("/ping"), Udp("10.0.0.4", 2)}},
     {},
     {"10.0.0.4"},
     {}},
    {"peers_ascending_as_unsigned",
     {{Message("/ping"), Udp("192.168.1.5")},
      {Message("/ping"), Udp("200.1.1.1")},
      {Message("/ping"), Udp("10.0.0.2")}},
     {},
     {"10.0.0.2", "192.168.1.5", "200.1.1.1"},
     {}},
    {"pong_removes", {{Message("/ping"), Udp("10.0.0.5")}, {Message("/pong"), Udp("10.0.0.5", 9)}}, {}, {}, {}},
    {"pong_from_unregistered_changes_nothing",
     {{Message("/ping"), Udp("10.0.0.5")}, {Message("/pong"), Udp("10.0.0.6")}},
     {},
     {"10.0.0.5"},
     {}},
    {"message_after_pong_registers_again",
     {{Message("/ping"), Udp("10.0.0.5")}, {Message("/pong"), Udp("10.0.0.5")}, {Midi(0x90), Udp("10.0.0.5")}},
     {Short(0x90)},
     {"10.0.0.5"},
     {}},
    {"usb_never_registers", {{Message("/ping"), Usb()}, {Midi(0x00403C90), Usb()}}, {Short(0x00403C90)}, {}, {}},
    {"pong_from_usb_does_nothing",
     {{Message("/ping"), Udp("10.0.0.5")}, {Message("/pong"), Usb()}},
     {},
     {"10.0.0.5"},
     {}},
    {"bundle_pong_then_message_leaves_registered",
     {{Osc([](auto& p) {
         p << osc::BeginBundleImmediate << osc::BeginMessage("/pong") << osc::EndMessage << osc::BeginMessage("/ping")
           << osc::EndMessage << osc::EndBundle;
       }),
       Udp("10.0.0.7")}},
     {},
     {"10.0.0.7"},
     {}},
    {"bundle_in_the_future_handled_at_once",
     {{Osc([](auto& p) {
         p << osc::BeginBundle(0xFFFFFFFF00000000ULL) << osc::BeginMessage("/midi") << osc::MidiMessage(0x7F3C90)
           << osc::EndMessage << osc::EndBundle;
       }),
       Udp("10.0.0.7")}},
     {Short(0x7F3C90)},
     {"10.0.0.7"},
     {}},
    {"ten_nested_levels_handled_completely", {{Nested(10), Udp("10.0.0.8")}}, NestedEvents(10, true), {"10.0.0.8"}, {}},
    {"eleventh_level_stops_the_packet_there",
     {{Nested(11), Udp("10.0.0.8")}},
     NestedEvents(10, false),
     {"10.0.0.8"},
     {}},
    {"empty_packet_does_nothing", {{Bytes{}, Udp("10.0.0.9")}}, {}, {}, {}},
    {"key_string_and_int",
     {{Message("/key", [](auto& p) { p << "CONTROL+SHIFT+ESC" << 3; }), Udp("10.0.0.10")}},
     {},
     {"10.0.0.10"},
     {{kControl, true}, {kShift, true}, {kEscape, true}, {kEscape, false}, {kShift, false}, {kControl, false}}},
    {"key_two_strings_touches_no_key",
     {{Message("/key",
               [](auto& p) {
                 p << "ESC"
                   << "3";
               }),
       Udp("10.0.0.10")}},
     {},
     {"10.0.0.10"},
     {}},
    {"key_int_then_string_ignored",
     {{Message("/key", [](auto& p) { p << 3 << "ESC"; }), Udp("10.0.0.10")}},
     {},
     {"10.0.0.10"},
     {}},
    {"key_single_argument_ignored",
     {{Message("/key", [](auto& p) { p << "ESC"; }), Udp("10.0.0.10")}},
     {},
     {"10.0.0.10"},
     {}},
    {"key_three_arguments_ignored",
     {{Message("/key", [](auto& p) { p << "ESC" << 3 << 3; }), Udp("10.0.0.10")}},
     {},
     {"10.0.0.10"},
     {}},
    {"key_from_usb",
     {{Message("/key", [](auto& p) { p << "ESC" << 3; }), Usb()}},
     {},
     {},
     {{kEscape, true}, {kEscape, false}}},
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, Handles) {
  const DispatchCase& c = GetParam();
  ServiceUnderTest service;
  for (const Sent& sent : c.sent) {
    service.manager->ProcessPacket(sent.packet.data(), static_cast<int>(sent.packet.size()), sent.sender);
  }
  std::vector<Expected> events;
  for (const auto& event : service.midi.Drain()) events.push_back({event.isSysex, event.message, event.sysex});
  EXPECT_EQ(events, c.events);
  std::vector<std::uint32_t> peers;
  for (const char* peer : c.peers) peers.push_back(UdpPeer::Parse(peer));
  EXPECT_EQ(service.manager->Peers(), peers);
  EXPECT_EQ(service.KeysPressed(), c.keys);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Dispatch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

}  // namespace
