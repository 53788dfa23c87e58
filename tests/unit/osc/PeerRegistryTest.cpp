/*
 * Drives a PeerRegistry through timed receives and removals and checks who is a peer afterwards,
 * with a fake clock and a fake list of host networks in place of the system's. Both fakes read
 * globals, so a test sets gNow before the call whose time matters, and gHostNetworks before the
 * registry looks. The table test builds a fresh registry per row and replays the row's steps in
 * order; the tests after it use loops for floods and pacing that a table could not hold. The last
 * tests check how networks and the two peer settings are parsed.
 */
#include "osc/PeerRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/Ipv4Text.h"
#include "support/UdpPeer.h"

namespace {

using Outcome = PeerRegistry::Outcome;

// Time in milliseconds as the registry sees it. It stands still until a test moves it, so several
// receives can share one instant, and it carries over from one test to the next unless it is set
// again.
std::int64_t gNow = 0;
std::int64_t FakeClock() { return gNow; }

std::vector<platform::Ipv4Network> gHostNetworks;
// Counts calls of the lister, which lets a row tell a fresh lookup from an answer out of the list
// the registry already had.
int gLookups = 0;
std::vector<platform::Ipv4Network> FakeLister() {
  ++gLookups;
  return gHostNetworks;
}

// A text that does not parse is reported as a failure but does not stop the run; the caller then
// gets the network as ParseIpv4Network left it.
platform::Ipv4Network Net(const char* text) {
  platform::Ipv4Network network;
  EXPECT_TRUE(ParseIpv4Network(text, network)) << text;
  return network;
}

// The kind decides which of the other fields count: outcome and replaced are read for Receive,
// left for Pong, and lookups after any kind of step.
struct Step {
  enum Kind { Receive, Pong, HostNetworksBecome } kind;
  std::int64_t at;
  const char* address;  // for HostNetworksBecome: one network in CIDR form
  Outcome outcome = Outcome::Known;
  // Null leaves the replaced address unchecked, so a row that expects Replaced should name the
  // peer that went.
  const char* replaced = nullptr;
  bool left = false;  // Pong: whether it was a peer
  // Zero is a real expectation, that no lookup has happened, which is why "not checked" is -1.
  int lookups = -1;   // when set: host network lookups so far
};

Step H(std::int64_t at, const char* address, Outcome outcome, const char* replaced = nullptr) {
  return {Step::Receive, at, address, outcome, replaced};
}
Step P(std::int64_t at, const char* address, bool left) {
  return {Step::Pong, at, address, Outcome::Known, nullptr, left};
}
// Takes a finished step and adds the expected count, so it can wrap H without another optional
// argument there. The count is the total since the row began, not the lookups of this step.
Step Lookups(Step step, int lookups) {
  step.lookups = lookups;
  return step;
}

// The peers are compared element by element with the registry's copy, so they must be written in
// ascending numeric order of address, not in order of arrival.
struct RegistryCase {
  const char* name;
  PeerPolicy policy;
  std::size_t bound;
  std::vector<const char*> hostNetworks;
  std::vector<Step> steps;
  std::vector<const char*> peers;  // afterwards, ascending
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

PeerPolicy Scope(PeerPolicy::Scope scope, std::vector<const char*> networks = {}) {
  PeerPolicy policy;
  policy.scope = scope;
  for (const char* network : networks) policy.networks.push_back(Net(network));
  return policy;
}

// Used in the rows of kCases, and therefore defined above them: both are initialized at start-up
// in the order of the file.
const PeerPolicy kAny = Scope(PeerPolicy::Scope::AnySource);
const PeerPolicy kHost = Scope(PeerPolicy::Scope::HostNetworks);

const RegistryCase kCases[] = {
    {"SilentLongestMakesRoom",
     kAny,
     3,
     {},
     {H(0, "10.0.0.1", Outcome::Added), H(10, "10.0.0.2", Outcome::Added), H(20, "10.0.0.3", Outcome::Added),
      H(30, "10.0.0.1", Outcome::Known), H(40, "10.0.0.4", Outcome::Replaced, "10.0.0.2")},
     {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
    {"EstablishedPeersStayWhileNewcomersChurn",
     kAny,
     3,
     {},
     {H(0, "10.0.0.1", Outcome::Added), H(1000, "10.0.0.1", Outcome::Known), H(1100, "10.0.0.2", Outcome::Added),
      H(1200, "10.0.0.3", Outcome::Added), H(1300, "10.0.0.4", Outcome::Replaced, "10.0.0.2"),
      H(1400, "10.0.0.5", Outcome::Replaced, "10.0.0.3")},
     {"10.0.0.1", "10.0.0.4", "10.0.0.5"}},
    {"ReceivedAgainTooSoonIsNotEstablished",
     kAny,
     2,
     {},
     {H(0, "10.0.0.1", Outcome::Added), H(999, "10.0.0.1", Outcome::Known), H(1000, "10.0.0.2", Outcome::Added),
      H(1001, "10.0.0.3", Outcome::Replaced, "10.0.0.1")},
     {"10.0.0.2", "10.0.0.3"}},
    {"AllEstablishedSilentLongestMakesRoom",
     kAny,
     2,
     {},
     {H(0, "10.0.0.1", Outcome::Added), H(0, "10.0.0.2", Outcome::Added), H(1500, "10.0.0.2", Outcome::Known),
      H(1600, "10.0.0.1", Outcome::Known), H(1700, "10.0.0.3", Outcome::Replaced, "10.0.0.2")},
     {"10.0.0.1", "10.0.0.3"}},
    {"PongFreesTheSlot",
     kAny,
     2,
     {},
     {H(0, "10.0.0.1", Outcome::Added), H(1, "10.0.0.2", Outcome::Added), P(2, "10.0.0.1", true),
      H(3, "10.0.0.3", Outcome::Added), P(4, "10.0.0.9", false)},
     {"10.0.0.2", "10.0.0.3"}},
    {"PongThenReceivedAgainRegistersAgain",
     kAny,
     2,
     {},
     {H(0, "10.0.0.1", Outcome::Added), P(1, "10.0.0.1", true), P(2, "10.0.0.1", false),
      H(3, "10.0.0.1", Outcome::Added)},
     {"10.0.0.1"}},
    {"AnySourceRefusesOnlyWhatIsNoHost",
     kAny,
     8,
     {},
     {H(0, "192.0.2.7", Outcome::Added), H(0, "0.0.0.0", Outcome::Refused), H(0, "224.0.0.251", Outcome::Refused),
      H(0, "240.0.0.1", Outcome::Refused), H(0, "255.255.255.255", Outcome::Refused)},
     {"192.0.2.7"}},
    {"HostNetworksAndLoopbackOnly",
     kHost,
     8,
     {"10.231.0.1/24", "127.0.0.1/8"},
     {H(0, "10.231.0.7", Outcome::Added), H(0, "127.0.0.5", Outcome::Added), H(0, "192.0.2.7", Outcome::Refused),
      H(0, "10.231.1.7", Outcome::Refused), H(0, "10.231.0.255", Outcome::Refused)},
     {"10.231.0.7", "127.0.0.5"}},
    // Both addresses of a /31 are hosts; a /30 has a broadcast address.
    {"PointToPointNetworksHaveNoBroadcastAddress",
     kHost,
     8,
     {"10.9.9.0/31", "10.9.8.1/30", "10.9.7.5/32"},
     {H(0, "10.9.9.0", Outcome::Added), H(0, "10.9.9.1", Outcome::Added), H(0, "10.9.9.2", Outcome::Refused),
      H(0, "10.9.8.2", Outcome::Added), H(0, "10.9.8.3", Outcome::Refused), H(0, "10.9.7.5", Outcome::Added),
      H(0, "10.9.7.4", Outcome::Refused)},
     {"10.9.7.5", "10.9.8.2", "10.9.9.0", "10.9.9.1"}},
    {"LoopbackEvenWhenTheHostListsNothing",
     kHost,
     8,
     {},
     {H(0, "127.0.0.1", Outcome::Added), H(0, "10.0.0.1", Outcome::Refused)},
     {"127.0.0.1"}},
    {"ListedNetworks",
     Scope(PeerPolicy::Scope::Listed, {"192.168.1.0/24", "10.0.0.0/8"}),
     8,
     {"172.16.0.1/16"},
     {H(0, "192.168.1.9", Outcome::Added), H(0, "192.168.2.9", Outcome::Refused), H(0, "10.200.0.1", Outcome::Added),
      H(0, "127.0.0.1", Outcome::Added), H(0, "10.255.255.255", Outcome::Refused),
      Lookups(H(0, "172.16.0.9", Outcome::Refused), 0)},
     {"10.200.0.1", "127.0.0.1", "192.168.1.9"}},
    {"HostNetworksLookedUpAgainOnAMissAtMostOnceASecond",
     kHost,
     8,
     {},
     {Lookups(H(0, "10.9.0.1", Outcome::Refused), 1),
      Lookups(H(500, "10.9.0.2", Outcome::Refused), 1),
      {Step::HostNetworksBecome, 600, "10.9.0.1/16"},
      Lookups(H(999, "10.9.0.3", Outcome::Refused), 1),
      Lookups(H(1000, "10.9.0.4", Outcome::Added), 2),
      Lookups(H(1001, "10.9.0.5", Outcome::Added), 2),
      Lookups(H(1002, "10.9.0.4", Outcome::Known), 2)},
     {"10.9.0.4", "10.9.0.5"}},
};

class PeerRegistryTable : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(PeerRegistryTable, Steps) {
  const RegistryCase& c = GetParam();
  // The globals are filled before the registry exists and the counter goes back to zero, so
  // nothing from the previous row shows in this one's lookups.
  gHostNetworks.clear();
  for (const char* network : c.hostNetworks) gHostNetworks.push_back(Net(network));
  gLookups = 0;
  PeerRegistry registry(c.policy, c.bound, FakeClock, FakeLister);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.address);
    // Set before the switch, because the registry reads the clock during the call.
    gNow = step.at;
    switch (step.kind) {
      case Step::Receive: {
        const auto registration = registry.Receive(UdpPeer::Parse(step.address));
        EXPECT_EQ(registration.outcome, step.outcome);
        if (step.replaced) {
          EXPECT_EQ(DottedAddress(registration.replaced), step.replaced);
        }
        break;
      }
      case Step::Pong:
        // Remove reports whether the address was a peer. A second "/pong" from the same address
        // therefore expects false, and so does one from an address that never registered.
        EXPECT_EQ(registry.Remove(UdpPeer::Parse(step.address)), step.left);
        break;
      case Step::HostNetworksBecome:
        // Changes what the next lookup will return without telling the registry, which goes on
        // with its earlier list until it looks again.
        gHostNetworks = {Net(step.address)};
        break;
    }
    if (step.lookups >= 0) {
      EXPECT_EQ(gLookups, step.lookups);
    }
    // Checked after each step and not just at the end, so a registry that went over its bound for
    // a moment is caught too.
    EXPECT_LE(registry.size(), c.bound);
  }
  std::vector<std::uint32_t> peers;
  registry.CopyAddresses(peers);
  std::vector<std::string> dotted;
  for (std::uint32_t peer : peers) dotted.push_back(DottedAddress(peer));
  EXPECT_EQ(dotted, std::vector<std::string>(c.peers.begin(), c.peers.end()));
}

// The row's name becomes part of the test's name, so it has to be unique and made of characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Rows, PeerRegistryTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A flood far beyond the bound: the registry stays at its bound, an
// established peer stays in it, and the copy handed to the fan-out never
// grows past the bound.
TEST(PeerRegistry, AFloodStaysAtTheBoundAndKeepsTheEstablishedPeer) {
  gNow = 0;
  PeerRegistry registry(kAny, kMaxPeers, FakeClock, FakeLister);
  const std::uint32_t controller = UdpPeer::Parse("10.0.0.1");
  registry.Receive(controller);
  // The second receive comes 2000 ms after the first, well past the 1000 ms that establish a peer
  // in the table above. Without it the controller would be one more silent peer for the flood to
  // push out.
  gNow = 2000;
  registry.Receive(controller);
  for (std::uint32_t n = 0; n < 100000; ++n) {
    // A thousand new addresses share each millisecond, so the whole flood lasts from 2001 to 2100
    // while the controller stays silent.
    gNow = 2001 + n / 1000;
    registry.Receive(UdpPeer::Parse("10.128.0.0") + n);
  }
  std::vector<std::uint32_t> peers;
  registry.CopyAddresses(peers);
  EXPECT_EQ(peers.size(), kMaxPeers);
  EXPECT_EQ(peers.front(), controller);
}

// While the registry is full, newcomers take places at a bounded pace: in
// any one second at most kMaxDisplacementsPerSecond of them; the others are
// received but not sent to. "/pong" still frees a place at once.
TEST(PeerRegistry, NewcomersDisplacePeersAtABoundedPace) {
  gNow = 0;
  PeerRegistry registry(kAny, 4, FakeClock, FakeLister);
  const std::uint32_t first = UdpPeer::Parse("10.0.0.1");
  // Fills the registry to its bound of 4 in a single instant; as long as there is room, these few
  // newcomers are not held back.
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(registry.Receive(first + n).outcome, Outcome::Added);

  // One newcomer a millisecond for ten seconds.
  const std::uint32_t flood = UdpPeer::Parse("10.128.0.0");
  std::vector<std::int64_t> replacedAt;
  for (std::uint32_t n = 0; n < 10000; ++n) {
    gNow = 100 + n;
    const auto registration = registry.Receive(flood + n);
    // The registry is full and the addresses are new, so just two outcomes are possible: the
    // newcomer takes a place or it is deferred. Known or Added would mean that the set-up is
    // wrong.
    ASSERT_TRUE(registration.outcome == Outcome::Replaced || registration.outcome == Outcome::Deferred) << n;
    if (registration.outcome == Outcome::Replaced) replacedAt.push_back(gNow);
    ASSERT_EQ(registry.size(), 4u);
  }
  // Compares each replacement with the one kMaxDisplacementsPerSecond places before it. Being more
  // than 1000 ms apart, those two can't share a second, wherever that second begins.
  for (std::size_t i = kMaxDisplacementsPerSecond; i < replacedAt.size(); ++i) {
    EXPECT_GT(replacedAt[i] - replacedAt[i - kMaxDisplacementsPerSecond], 1000) << i;
  }
  EXPECT_EQ(replacedAt.front(), 100);  // the first newcomer is not held back
  // The first replacement comes at once and the others follow at the interval; the 1 added is that
  // first one.
  EXPECT_EQ(replacedAt.size(), 10000 / kDisplacementIntervalMs + 1);

  // Deferred now; a place freed by "/pong" is taken once the pace allows,
  // as every other newcomer's: one second after the peers that left in it.
  gNow = 10099;
  const std::uint32_t late = UdpPeer::Parse("10.1.0.1");
  EXPECT_EQ(registry.Receive(late).outcome, Outcome::Deferred);
  std::vector<std::uint32_t> peers;
  registry.CopyAddresses(peers);
  // Any peer would do here: what matters is that the registry now holds three of four, so the next
  // outcome is not about a lack of room.
  EXPECT_TRUE(registry.Remove(peers.front()));
  // Paced and not Deferred: a place is free, but the limit on newcomers still holds the address
  // back.
  EXPECT_EQ(registry.Receive(late).outcome, Outcome::Paced);
  // A full window later the replacements before it no longer count, and the free place is taken
  // without pushing anybody out.
  gNow = 10099 + kNewcomerWindowMs;
  EXPECT_EQ(registry.Receive(late).outcome, Outcome::Added);
  const std::uint32_t later = UdpPeer::Parse("10.1.0.2");
  // The registry is full again with late in it, so this newcomer needs a replacement, and the last
  // one is long enough ago. The next address arrives in the same millisecond and has to wait.
  EXPECT_EQ(registry.Receive(later).outcome, Outcome::Replaced);
  const std::uint32_t latest = UdpPeer::Parse("10.1.0.3");
  EXPECT_EQ(registry.Receive(latest).outcome, Outcome::Deferred);
}

// However peers come and go, "/pong" included, no more than the bound plus
// kMaxNewcomersPerSecond distinct addresses are peers within any one second.
TEST(PeerRegistry, RegisteringAndLeavingInTurnKeepsThePace) {
  gNow = 0;
  PeerRegistry registry(kAny, kMaxPeers, FakeClock, FakeLister);
  const std::uint32_t first = UdpPeer::Parse("10.128.0.0");
  std::vector<std::int64_t> admittedAt;
  for (std::uint32_t n = 0; n < 10000; ++n) {
    // Integer division gives five addresses the same millisecond, so the 10000 receives span 0 to
    // 1999 ms.
    gNow = n / 5;  // 5 000 addresses a second, each leaving at once
    const auto registration = registry.Receive(first + n);
    if (registration.outcome == Outcome::Added) {
      admittedAt.push_back(gNow);
      // Leaving at once keeps the registry nearly empty, so its size can't limit the arrivals.
      // What is held back here is held back by the pace alone, which is why the other branch
      // accepts nothing but Paced.
      EXPECT_TRUE(registry.Remove(first + n));
    } else {
      ASSERT_EQ(registration.outcome, Outcome::Paced) << n;
    }
  }
  const std::size_t limit = kMaxPeers + kMaxNewcomersPerSecond;
  // Without more admissions than the limit the loop below would not run once, and the test would
  // pass without having compared anything.
  ASSERT_GT(admittedAt.size(), limit);
  for (std::size_t i = limit; i < admittedAt.size(); ++i) {
    // An admission and the one limit places before it lie at least a window apart, so no window
    // shorter than that holds more than limit of them.
    EXPECT_GE(admittedAt[i] - admittedAt[i - limit], kNewcomerWindowMs) << i;
  }
  // A few apps that come and go at a human pace are never held back.
  PeerRegistry calm(kAny, 2, FakeClock, FakeLister);
  for (std::uint32_t n = 0; n < 40; ++n) {
    // One app every 100 ms, ten a second for four seconds. The registry is a new one, so the flood
    // above does not count against it.
    gNow = 100000 + n * 100;
    EXPECT_EQ(calm.Receive(first + n).outcome, Outcome::Added) << n;
    EXPECT_TRUE(calm.Remove(first + n));
  }
}

// A controller that keeps sending is never pushed out by a flood, even when
// no peer is established yet.
TEST(PeerRegistry, ASendingControllerOutlastsAFlood) {
  gNow = 0;
  PeerRegistry registry(kAny, 8, FakeClock, FakeLister);
  // Seven peers and then the controller fill the eight places, all heard at time 0 and so none of
  // them established when the flood starts.
  for (std::uint32_t n = 0; n < 7; ++n) registry.Receive(UdpPeer::Parse("10.0.0.1") + n);
  const std::uint32_t controller = UdpPeer::Parse("10.255.0.1");
  registry.Receive(controller);
  for (std::uint32_t n = 0; n < 100000; ++n) {
    gNow = 1 + n / 10;                              // 10 000 newcomers a second
    // Ten newcomers share a millisecond, so 50 of them make 5 ms. The controller is received
    // before the newcomer of the same turn and is never silent for longer than that.
    if (n % 50 == 0) registry.Receive(controller);  // and the controller every 5 ms
    registry.Receive(UdpPeer::Parse("10.128.0.0") + n);
    std::vector<std::uint32_t> peers;
    registry.CopyAddresses(peers);
    ASSERT_EQ(peers.back(), controller) << n;
  }
}

// What the status reports of each peer: its times as ages and the messages
// received from it; a peer that leaves and comes back starts again from
// nothing.
TEST(PeerRegistry, DescribesEachPeersTimesAndCounts) {
  gNow = 1000;
  PeerRegistry registry(kAny, kMaxPeers, FakeClock, FakeLister);
  const std::uint32_t a = UdpPeer::Parse("10.0.0.1"), b = UdpPeer::Parse("10.0.0.2");
  // Registered before a although its address is higher, so the test also shows that Describe goes
  // by address and not by arrival.
  registry.Receive(b);
  gNow = 1500;
  registry.Receive(a);
  registry.Receive(b);
  gNow = 1600;
  const struct {
    std::uint32_t address;
    std::int64_t firstAgo, lastAgo;
    std::uint64_t from;
  } expected[] = {{a, 100, 100, 1}, {b, 600, 100, 2}};
  // At 1600, b was first heard 600 ms ago at 1000 and last 100 ms ago at 1500, in two messages; a
  // was heard once, at 1500, so both its ages are 100.
  std::vector<PeerStatus> described = registry.Describe();
  ASSERT_EQ(described.size(), 2u);
  for (std::size_t i = 0; i < described.size(); ++i) {
    EXPECT_EQ(described[i].address, expected[i].address);
    EXPECT_EQ(described[i].firstReceivedAgoMs, expected[i].firstAgo);
    EXPECT_EQ(described[i].lastReceivedAgoMs, expected[i].lastAgo);
    EXPECT_EQ(described[i].messagesFrom, expected[i].from);
  }
  registry.Remove(b);
  // The clock is still at 1600, so the new registration has age 0 and one message. Had the old
  // entry survived, it would show 600 and 3.
  registry.Receive(b);
  described = registry.Describe();
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[1].messagesFrom, 1u);
  EXPECT_EQ(described[1].firstReceivedAgoMs, 0);
}

// The address and mask are compared for valid texts alone; the rows that must be rejected carry
// placeholders.
struct NetworkCase {
  const char* text;
  bool valid;
  const char* address;
  std::uint32_t mask;
};

const NetworkCase kNetworks[] = {
    {"192.168.1.0/24", true, "192.168.1.0", 0xFFFFFF00u},
    {"10.1.2.3", true, "10.1.2.3", 0xFFFFFFFFu},
    {"10.1.2.3/8", true, "10.0.0.0", 0xFF000000u},
    {"0.0.0.0/0", true, "0.0.0.0", 0u},
    {"10.0.0.0/32", true, "10.0.0.0", 0xFFFFFFFFu},
    {"256.1.1.1/8", false, "", 0},
    {"1.2.3/8", false, "", 0},
    {"1.2.3.4/33", false, "", 0},
    {"1.2.3.4/", false, "", 0},
    {"1.2.3.4.5", false, "", 0},
    {"a.b.c.d", false, "", 0},
    {"", false, "", 0},
    {"1.2.3.4/-1", false, "", 0},
    {"01234.1.1.1", false, "", 0},
};

TEST(PeerNetworks, Parse) {
  for (const NetworkCase& c : kNetworks) {
    SCOPED_TRACE(c.text);
    platform::Ipv4Network network;
    ASSERT_EQ(ParseIpv4Network(c.text, network), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(DottedAddress(network.address), c.address);
    EXPECT_EQ(network.mask, c.mask);
  }
}

TEST(PeerNetworks, PolicyFromSettings) {
  struct Row {
    const char* peers;
    const char* networks;
    PeerPolicy::Scope scope;
    std::size_t networkCount;
    std::vector<std::string> rejected;
  };
  // "any" in whatever case wins over a list, whose networks are then not even kept, while "anyone"
  // counts as unset. In the list, blanks are trimmed, the trailing comma adds nothing, and a bad
  // entry is reported without spoiling its neighbours. An empty list is not the same as none: it
  // gives Listed with no networks, where null gives HostNetworks.
  const Row rows[] = {
      {nullptr, nullptr, PeerPolicy::Scope::HostNetworks, 0, {}},
      {"any", nullptr, PeerPolicy::Scope::AnySource, 0, {}},
      {"any", "10.0.0.0/8", PeerPolicy::Scope::AnySource, 0, {}},
      {"ANY", nullptr, PeerPolicy::Scope::AnySource, 0, {}},
      {"anyone", nullptr, PeerPolicy::Scope::HostNetworks, 0, {}},
      {nullptr, "10.0.0.0/8, bogus ,192.168.0.0/16,", PeerPolicy::Scope::Listed, 2, {"bogus"}},
      {nullptr, "", PeerPolicy::Scope::Listed, 0, {}},
  };
  for (const Row& row : rows) {
    // A null pointer must not reach std::string, so unset values get a word of their own in the
    // trace.
    SCOPED_TRACE(std::string(row.peers ? row.peers : "(unset)") + " / " + (row.networks ? row.networks : "(unset)"));
    std::vector<std::string> rejected;
    const PeerPolicy policy = PeerPolicyFrom(row.peers, row.networks, rejected);
    EXPECT_EQ(policy.scope, row.scope);
    EXPECT_EQ(policy.networks.size(), row.networkCount);
    EXPECT_EQ(rejected, row.rejected);
  }
}

}  // namespace
