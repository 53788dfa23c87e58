// The peer log lines: what one message did to the peers, as the user reads
// it, at the default level and with QUORVANE_LOG=info.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hub/Log.h"
#include "osc/PeerLog.h"
#include "support/UdpPeer.h"

namespace {

PeerLog::Note Note(PeerRegistry::Outcome outcome, const char* replaced = "0.0.0.0", bool left = false,
                   PeerLog::Refusal refusal = PeerLog::Refusal::Quiet) {
  PeerLog::Note note;
  note.address = UdpPeer::Parse("10.0.0.2");
  note.heard = {outcome, UdpPeer::Parse(replaced)};
  note.left = left;
  note.refusal = refusal;
  return note;
}

// Each row holds two complete texts: the test compares the whole of stderr, so an empty string
// asserts that nothing at all was written, and two lines must come in the given order.
struct LogCase {
  const char* name;
  PeerLog::Note note;
  std::string degraded;  // the lines at the default level
  std::string info;      // the lines with info
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// These strings are built at start-up from top to bottom of the file. kPrefix has to stay above
// the lines made from it, and those above kCases, or they would be read before they are
// constructed.
const std::string kPrefix = "Quorvane Bridge: ";
// The 256 stands for the kMaxPeers that the test passes to Write, so a change of that constant has
// to be made here too.
const std::string kFull = kPrefix +
                          "the peer registry is full (256 peers); the least recently heard peer makes room for a new "
                          "one, for at most 16 new ones a second\n";
const std::string kRefusedLine =
    kPrefix +
    "ignoring messages from 10.0.0.2: its network (10.0.0.0/24) is neither loopback nor one of this computer's "
    "networks; QUORVANE_PEER_NETWORKS (the networks to hear besides loopback, such as 192.168.1.0/24,10.0.0.0/24) or "
    "QUORVANE_PEERS=any lets it in\n";
const std::string kNoMore =
    kPrefix + "messages from sources on still more networks are ignored as well; no more of them are told\n";

const LogCase kCases[] = {
    {"known_peer_logs_nothing", Note(PeerRegistry::Outcome::Known), "", ""},
    {"added_peer_registered", Note(PeerRegistry::Outcome::Added), "", kPrefix + "peer 10.0.0.2 registered\n"},
    {"replaced_peer_names_both_and_the_full_registry", Note(PeerRegistry::Outcome::Replaced, "10.0.0.9"), kFull,
     kFull + kPrefix + "peer 10.0.0.2 registered in place of 10.0.0.9\n"},
    {"deferred_newcomer_names_only_the_full_registry", Note(PeerRegistry::Outcome::Deferred), kFull, kFull},
    {"registry_without_room_logs_nothing", Note(PeerRegistry::Outcome::Refused), "", ""},
    {"left_peer", Note(PeerRegistry::Outcome::Known, "0.0.0.0", true), "", kPrefix + "peer 10.0.0.2 left\n"},
    {"refused_source_names_its_network_and_the_settings",
     Note(PeerRegistry::Outcome::Known, "0.0.0.0", false, PeerLog::Refusal::Logged), kRefusedLine, kRefusedLine},
    {"one_network_past_the_bound_says_no_more",
     Note(PeerRegistry::Outcome::Known, "0.0.0.0", false, PeerLog::Refusal::NoMoreLogged), kNoMore, kNoMore},
};

class PeerLogLines : public testing::TestWithParam<LogCase> {};

TEST_P(PeerLogLines, WriteWhatTheMessageDid) {
  const LogCase& c = GetParam();
  for (const bool info : {false, true}) {
    SCOPED_TRACE(info ? "info" : "default");
    // The reset comes before the capture in both passes, so the second pass starts from a fresh
    // log at its own level and not from what the first one left.
    ResetLogForTesting(info);
    testing::internal::CaptureStderr();
    PeerLog::Write(c.note, kMaxPeers, PeerPolicy::Scope::HostNetworks);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), info ? c.info : c.degraded);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerLogLines, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// Once per network, for a bounded number of networks, then once that there
// are more; after that nothing.
TEST(PeerLogRefusals, OncePerNetworkUpToTheBound) {
  PeerLog log;
  EXPECT_EQ(log.NoteRefusal(0xC0000201u), PeerLog::Refusal::Logged);
  EXPECT_EQ(log.NoteRefusal(0xC00002C8u), PeerLog::Refusal::Quiet);  // the same /24
  for (std::uint32_t n = 1; n < kMaxRefusedNetworksLogged; ++n) {
    EXPECT_EQ(log.NoteRefusal(0xC0000001u + (n << 8) + 0x200), PeerLog::Refusal::Logged) << n;
  }
  EXPECT_EQ(log.NoteRefusal(0xC6336407u), PeerLog::Refusal::NoMoreLogged);
  EXPECT_EQ(log.NoteRefusal(0xC6336507u), PeerLog::Refusal::Quiet);
  EXPECT_EQ(log.NoteRefusal(0xC0000201u), PeerLog::Refusal::Quiet);
}

}  // namespace
