// Who is accepted at all: a UDP source that the peer policy refuses is dropped
// whole (not registered, not played, no keys), logged once per network; USB
// is trusted.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"
#include "hub/Ipv4Text.h"
#include "hub/Log.h"

namespace {

struct Sent {
  Bytes packet;
  IpEndpointName sender;
};

struct SourceCase {
  const char* name;
  PeerPolicy::Scope scope;  // Listed: 10.0.0.0/8
  std::vector<Sent> sent;
  std::vector<std::uint32_t> played;  // "/midi" values, in order
  std::vector<const char*> peers;
  std::vector<KeyEvent> keys;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

Bytes Midi(std::uint32_t value) {
  return Message("/midi", [=](osc::OutboundPacketStream& p) { p << osc::MidiMessage(value); });
}
Bytes Key(const char* text, int action) {
  return Message("/key", [=](osc::OutboundPacketStream& p) { p << text << action; });
}
Bytes Sysex() {
  return Message("/sysex", [](osc::OutboundPacketStream& p) { p << "F07E7F0601F7"; });
}
// Carries a note, a key and a nested bundle with a second note. Heard whole it gives 0x10, 0x11
// and Escape down and up; any one of these from a refused source would show that the packet was
// handled in part.
Bytes MidiKeyBundle() {
  return Osc([](osc::OutboundPacketStream& p) {
    p << osc::BeginBundleImmediate << osc::BeginMessage("/midi") << osc::MidiMessage(0x10) << osc::EndMessage
      << osc::BeginMessage("/key") << "ESC" << 3 << osc::EndMessage << osc::BeginBundleImmediate
      << osc::BeginMessage("/midi") << osc::MidiMessage(0x11) << osc::EndMessage << osc::EndBundle << osc::EndBundle;
  });
}

constexpr auto kListed = PeerPolicy::Scope::Listed;
constexpr auto kAny = PeerPolicy::Scope::AnySource;
constexpr std::uint8_t kEscape = 27;

const SourceCase kCases[] = {
    {"refused_midi_not_played", kListed, {{Midi(0x90), Udp("192.0.2.1")}}, {}, {}, {}},
    {"refused_sysex_not_played", kListed, {{Sysex(), Udp("192.0.2.1")}}, {}, {}, {}},
    {"refused_key_not_pressed", kListed, {{Key("ESC", 3), Udp("192.0.2.1")}}, {}, {}, {}},
    {"refused_ping_not_registered", kListed, {{Message("/ping"), Udp("192.0.2.1")}}, {}, {}, {}},
    {"refused_bundle_dropped_whole", kListed, {{MidiKeyBundle(), Udp("192.0.2.1")}}, {}, {}, {}},
    {"refused_pong_changes_nothing",
     kListed,
     {{Message("/ping"), Udp("10.0.0.9")}, {Message("/pong"), Udp("192.0.2.1")}},
     {},
     {"10.0.0.9"},
     {}},
    {"broadcast_address_of_a_listed_network_refused", kListed, {{Midi(0x90), Udp("10.255.255.255")}}, {}, {}, {}},
    {"listed_source_accepted",
     kListed,
     {{Midi(0x90), Udp("192.0.2.1")}, {Midi(0x91), Udp("10.1.2.3")}, {Key("ESC", 3), Udp("10.1.2.3")}},
     {0x91},
     {"10.1.2.3"},
     {{kEscape, true}, {kEscape, false}}},
    {"listed_bundle_accepted_whole",
     kListed,
     {{MidiKeyBundle(), Udp("10.1.2.3")}},
     {0x10, 0x11},
     {"10.1.2.3"},
     {{kEscape, true}, {kEscape, false}}},
    {"loopback_always_accepted", kListed, {{Midi(0x92), Udp("127.0.0.5")}}, {0x92}, {"127.0.0.5"}, {}},
    {"usb_trusted_and_never_registered",
     kListed,
     {{MidiKeyBundle(), Usb()}},
     {0x10, 0x11},
     {},
     {{kEscape, true}, {kEscape, false}}},
    {"any_source_accepts_every_host",
     kAny,
     {{Midi(0x93), Udp("192.0.2.1")}, {Key("ESC", 1), Udp("198.51.100.7")}},
     {0x93},
     {"192.0.2.1", "198.51.100.7"},
     {{kEscape, false}}},
    {"any_source_still_refuses_what_is_no_host",
     kAny,
     {{Midi(0x94), Udp("0.0.0.0")}, {Midi(0x95), Udp("224.0.0.251")}},
     {},
     {},
     {}},
};

class InboundSources : public testing::TestWithParam<SourceCase> {};

TEST_P(InboundSources, PlayedOnlyFromAcceptedSources) {
  const SourceCase& c = GetParam();
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  OfflineService service([&](OSCManager::Settings& settings) {
    settings.peerPolicy.scope = c.scope;
    settings.peerPolicy.networks = {{0x0A000000u, 0xFF000000u}};
  });
  for (const Sent& sent : c.sent) service.Receive(sent.packet, sent.sender);
  testing::internal::GetCapturedStderr();
  std::vector<std::uint32_t> played;
  for (const auto& event : service.midi.Drain()) played.push_back(event.message);
  EXPECT_EQ(played, c.played);
  std::vector<std::string> peers;
  for (std::uint32_t peer : service.manager->Peers()) peers.push_back(DottedAddress(peer));
  EXPECT_EQ(peers, std::vector<std::string>(c.peers.begin(), c.peers.end()));
  EXPECT_EQ(service.KeysPressed(), c.keys);
}

INSTANTIATE_TEST_SUITE_P(Rows, InboundSources, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// Splits at newlines without making an empty last line: "a\nb\n" and "a\nb" both give "a" and "b",
// and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    // Without a further newline, end is npos and the length is far too large; substr cuts it at
    // the end of the text.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Once per network of the source, naming the two settings; the wording
// follows the policy in force.
TEST(InboundSourcesLog, OnceForEachNetworkNamingTheSettings) {
  struct Row {
    PeerPolicy::Scope scope;
    const char* why;
  };
  for (const Row& row :
       {Row{PeerPolicy::Scope::HostNetworks, "is neither loopback nor one of this computer's networks"},
        Row{PeerPolicy::Scope::Listed, "is neither loopback nor in QUORVANE_PEER_NETWORKS"}}) {
    SCOPED_TRACE(row.why);
    ResetLogForTesting(false);
    testing::internal::CaptureStderr();
    OfflineService service([&](OSCManager::Settings& settings) {
      settings.peerPolicy.scope = row.scope;
      settings.peerPolicy.networks = {{0x0A000000u, 0xFFFFFF00u}};
      settings.hostNetworks = [] { return std::vector<platform::Ipv4Network>{{0x0A000000u, 0xFFFFFF00u}}; };
    });
    for (const char* source : {"192.0.2.1", "192.0.2.200", "198.51.100.7", "192.0.2.1"}) {
      service.Receive(Midi(0x90), Udp(source));
    }
    service.Receive(Midi(0x91), Udp("10.0.0.7"));
    const auto lines = Lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("Quorvane Bridge: ignoring messages from 192.0.2.1: its network (192.0.2.0/24) ") +
                            row.why +
                            "; QUORVANE_PEER_NETWORKS (the networks to accept besides loopback, such as "
                            "192.168.1.0/24,192.0.2.0/24) or QUORVANE_PEERS=any lets it in");
    EXPECT_NE(lines[1].find("ignoring messages from 198.51.100.7: its network (198.51.100.0/24)"), std::string::npos);
    const auto played = service.midi.Drain();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].message, 0x91u);
  }
}

// A flood of forged sources from ever new networks is logged for a bounded
// number of networks, then once that there are more.
TEST(InboundSourcesLog, AFloodOfNetworksIsLoggedABoundedNumberOfTimes) {
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  OfflineService service([](OSCManager::Settings& settings) { settings.peerPolicy.scope = PeerPolicy::Scope::Listed; });
  const Bytes note = Midi(0x90);
  for (std::uint32_t n = 0; n < 5000; ++n) {
    service.manager->ProcessPacket(note.data(), static_cast<int>(note.size()),
                                   IpEndpointName(0xC0000000u + (n << 8) + 1, 40000));
  }
  const auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), kMaxRefusedNetworksLogged + 1);
  EXPECT_NE(lines[kMaxRefusedNetworksLogged - 1].find("(192.0.15.0/24)"), std::string::npos);
  EXPECT_EQ(lines.back(),
            "Quorvane Bridge: messages from sources on still more networks are ignored as well; no more of them are "
            "logged");
  EXPECT_TRUE(service.midi.Drain().empty());
}

// A full registry: newcomers that find no place are still played, the
// registry stays at its bound, and the pace is logged once.
TEST(InboundSourcesLog, NewcomersBeyondAFullRegistryArePlayedAndLoggedOnce) {
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  OfflineService service([](OSCManager::Settings& settings) {
    settings.peerPolicy.scope = PeerPolicy::Scope::AnySource;
    settings.maxPeers = 4;
  });
  for (std::uint32_t n = 0; n < 50; ++n) service.Receive(Midi(0x90 + n), IpEndpointName(0x0A000001u + n, 50000));
  const auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Quorvane Bridge: the peer registry is full (4 peers); the peer silent the longest makes room for a new "
            "one, for at most 16 new ones a second");
  EXPECT_EQ(service.midi.Drain().size(), 50u);
  EXPECT_EQ(service.manager->Peers().size(), 4u);
}

}  // namespace
