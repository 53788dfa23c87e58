#include "osc/PeerFanOut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/UdpPeer.h"

namespace {

using platform::UdpSendResult;

std::int64_t gNow = 0;
std::int64_t FakeClock() { return gNow; }

// What each fake peer socket answers, and what reached it, by address.
struct FakeNetwork {
  std::map<std::uint32_t, UdpSendResult> answers;  // absent: Sent
  std::vector<std::pair<std::uint32_t, std::string>> sent;
  std::vector<std::pair<std::uint32_t, bool>> holdLittle;  // what each sender was told, in order

  PeerFanOut::SenderMaker Maker() {
    return [this](std::uint32_t address) -> std::unique_ptr<PeerSender> {
      return std::make_unique<Sender>(*this, address);
    };
  }

  struct Sender : PeerSender {
    Sender(FakeNetwork& network, std::uint32_t address) : network(network), address(address) {}
    UdpSendResult Send(const char* data, std::size_t size) override {
      const auto answer = network.answers.find(address);
      const UdpSendResult result = answer == network.answers.end() ? UdpSendResult::Sent : answer->second;
      if (result == UdpSendResult::Sent) network.sent.emplace_back(address, std::string(data, size));
      return result;
    }
    void Failing(bool failing) override { network.holdLittle.emplace_back(address, failing); }
    FakeNetwork& network;
    const std::uint32_t address;
  };
};

const std::uint32_t kA = UdpPeer::Parse("10.0.0.1");
const std::uint32_t kB = UdpPeer::Parse("10.0.0.2");
const std::uint32_t kC = UdpPeer::Parse("10.0.0.3");

// Every peer gets each datagram once, in ascending order of address,
// whatever the order they came in; one that left gets nothing more, and one
// whose sends fail (whatever the cause) keeps nobody else from theirs.
TEST(PeerFanOut, EveryPeerInOrderAndAFailingOneHoldsUpNobody) {
  gNow = 0;
  FakeNetwork network;
  PeerFanOut fanOut(network.Maker(), FakeClock);
  EXPECT_TRUE(fanOut.Empty());
  fanOut.Add(kC);
  fanOut.Add(kA);
  fanOut.Add(kB);
  fanOut.Add(kA);  // already there: no second channel
  EXPECT_FALSE(fanOut.Empty());
  fanOut.Send("one", 3);
  fanOut.Remove(kB);
  fanOut.Send("two", 3);
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {kA, "one"}, {kB, "one"}, {kC, "one"}, {kA, "two"}, {kC, "two"}};
  EXPECT_EQ(network.sent, expected);

  const struct {
    UdpSendResult answer;
    std::uint64_t PeerDelivery::*counter;
  } failures[] = {{UdpSendResult::Full, &PeerDelivery::full},
                  {UdpSendResult::Unreachable, &PeerDelivery::unreachable},
                  {UdpSendResult::Refused, &PeerDelivery::refused},
                  {UdpSendResult::Failed, &PeerDelivery::failed}};
  for (const auto& failure : failures) {
    network.sent.clear();
    network.answers = {{kA, failure.answer}};
    const PeerDelivery before = fanOut.Delivery(kA);
    fanOut.Send("x", 1);
    fanOut.Send("y", 1);
    EXPECT_EQ(network.sent, (std::vector<std::pair<std::uint32_t, std::string>>{{kC, "x"}, {kC, "y"}}));
    const PeerDelivery after = fanOut.Delivery(kA);
    EXPECT_EQ(after.*failure.counter - before.*failure.counter, 2u);
    EXPECT_EQ(after.sent, before.sent);
  }
  EXPECT_EQ(fanOut.Delivery(kC).sent, 10u);
  EXPECT_EQ(fanOut.Delivery(kB).sent, 0u);  // gone: nothing known of it
}

// A peer without a socket (none could be made) counts each datagram as
// failed; the others still get theirs.
TEST(PeerFanOut, APeerWithoutASocketCountsItsDatagramsAsFailed) {
  FakeNetwork network;
  auto maker = network.Maker();
  PeerFanOut fanOut([&](std::uint32_t address) { return address == kA ? nullptr : maker(address); }, FakeClock);
  fanOut.Add(kA);
  fanOut.Add(kB);
  fanOut.Send("x", 1);
  EXPECT_EQ(fanOut.Delivery(kA).failed, 1u);
  EXPECT_EQ(network.sent, (std::vector<std::pair<std::uint32_t, std::string>>{{kB, "x"}}));
}

// A peer whose sends keep failing for kSetAsideAfterMs is set aside (logged
// once), nothing more is sent to it, and it is sent to again as soon as it
// sends; failures further apart than kOutageGapMs are separate outages and
// never set a peer aside.
TEST(PeerFanOut, APeerThatKeepsFailingIsSetAsideUntilItSendsAgain) {
  gNow = 0;
  FakeNetwork network;
  PeerFanOut fanOut(network.Maker(), FakeClock);
  fanOut.Add(kA);
  fanOut.Add(kB);
  EXPECT_FALSE(fanOut.Heard(kA));  // a peer never in trouble: nothing to say

  // Separate outages: a failure every kOutageGapMs + 1 for a minute.
  network.answers = {{kA, UdpSendResult::Full}};
  for (gNow = 0; gNow < 60000; gNow += kOutageGapMs + 1) fanOut.Send("x", 1);
  EXPECT_FALSE(fanOut.Delivery(kA).setAside);

  // One outage, a failure a second: after kHoldLittleAfterMs the system is
  // asked to hold little for the peer, and it is set aside once the outage
  // lasted kSetAsideAfterMs.
  network.holdLittle.clear();
  const std::int64_t start = 100000;
  for (gNow = start; gNow < start + kSetAsideAfterMs; gNow += 1000) fanOut.Send("x", 1);
  EXPECT_FALSE(fanOut.Delivery(kA).setAside);
  EXPECT_EQ(network.holdLittle, (std::vector<std::pair<std::uint32_t, bool>>{{kA, true}}));
  gNow = start + kSetAsideAfterMs;
  fanOut.Send("x", 1);
  EXPECT_TRUE(fanOut.Delivery(kA).setAside);
  EXPECT_EQ(fanOut.TakeNewlySetAside(), std::vector<std::uint32_t>{kA});
  EXPECT_TRUE(fanOut.TakeNewlySetAside().empty());

  // Set aside: not even tried, and the other peer goes on.
  const PeerDelivery aside = fanOut.Delivery(kA);
  network.answers.clear();
  network.sent.clear();
  fanOut.Send("y", 1);
  EXPECT_EQ(network.sent, (std::vector<std::pair<std::uint32_t, std::string>>{{kB, "y"}}));
  EXPECT_EQ(fanOut.Delivery(kA).full, aside.full);

  // It sends: the next event reaches it again, and a later outage is new.
  EXPECT_TRUE(fanOut.Heard(kA));
  network.sent.clear();
  fanOut.Send("z", 1);
  EXPECT_EQ(network.sent, (std::vector<std::pair<std::uint32_t, std::string>>{{kA, "z"}, {kB, "z"}}));
  EXPECT_FALSE(fanOut.Delivery(kA).setAside);
  EXPECT_EQ(network.holdLittle, (std::vector<std::pair<std::uint32_t, bool>>{{kA, true}, {kA, false}}));
  network.answers = {{kA, UdpSendResult::Unreachable}};
  gNow += 1;
  fanOut.Send("x", 1);
  EXPECT_FALSE(fanOut.Delivery(kA).setAside);
  gNow += kSetAsideAfterMs;
  fanOut.Send("x", 1);  // more than kOutageGapMs after the last: a new outage begins
  EXPECT_FALSE(fanOut.Delivery(kA).setAside);

  // Sends that go through again for kOutageGapMs end an outage without the
  // peer sending anything, and it holds its whole buffer again.
  network.holdLittle.clear();
  for (int i = 0; i < 3; ++i, gNow += 600) fanOut.Send("x", 1);
  network.answers.clear();
  gNow += kOutageGapMs + 1;
  fanOut.Send("y", 1);
  EXPECT_EQ(network.holdLittle, (std::vector<std::pair<std::uint32_t, bool>>{{kA, true}, {kA, false}}));
  EXPECT_FALSE(fanOut.Heard(kA));  // nothing in trouble any more
}

// A peer whose sends fail is served after the ones that answer, whatever
// its address, and every datagram is still tried for it.
TEST(PeerFanOut, AFailingPeerComesLast) {
  gNow = 0;
  std::vector<std::uint32_t> order;
  struct OrderSender : PeerSender {
    OrderSender(std::vector<std::uint32_t>& order, FakeNetwork& network, std::uint32_t address)
        : order(order), network(network), address(address) {}
    UdpSendResult Send(const char*, std::size_t) override {
      order.push_back(address);
      const auto answer = network.answers.find(address);
      return answer == network.answers.end() ? UdpSendResult::Sent : answer->second;
    }
    std::vector<std::uint32_t>& order;
    FakeNetwork& network;
    const std::uint32_t address;
  };
  FakeNetwork network;
  PeerFanOut fanOut([&](std::uint32_t address) { return std::make_unique<OrderSender>(order, network, address); },
                    FakeClock);
  fanOut.Add(kA);
  fanOut.Add(kB);
  fanOut.Send("x", 1);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kA, kB}));
  network.answers = {{kA, UdpSendResult::Full}};
  order.clear();
  fanOut.Send("x", 1);  // A fails here: from now on it comes last
  fanOut.Send("x", 1);
  fanOut.Send("x", 1);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kA, kB, kB, kA, kB, kA}));
  EXPECT_EQ(fanOut.Delivery(kA).full, 3u);
  // It sends: it is back in its place.
  network.answers.clear();
  fanOut.Heard(kA);
  order.clear();
  fanOut.Send("x", 1);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kA, kB}));
}

// The sending thread reads the snapshot while peers come and go on another
// thread: no send waits, none sees a half-made set, and a peer that stays
// gets every datagram.
TEST(PeerFanOut, SendsWhilePeersComeAndGo) {
  std::atomic<std::uint64_t> toStayer{0};
  struct CountingSender : PeerSender {
    explicit CountingSender(std::atomic<std::uint64_t>* count) : count(count) {}
    UdpSendResult Send(const char*, std::size_t) override {
      if (count) count->fetch_add(1);
      return UdpSendResult::Sent;
    }
    std::atomic<std::uint64_t>* count;
  };
  PeerFanOut fanOut(
      [&](std::uint32_t address) { return std::make_unique<CountingSender>(address == kA ? &toStayer : nullptr); },
      FakeClock);
  fanOut.Add(kA);
  constexpr std::uint64_t kEvents = 20000;
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < kEvents; ++i) fanOut.Send("x", 1);
  });
  for (std::uint32_t n = 0; n < 20000; ++n) {
    const std::uint32_t newcomer = UdpPeer::Parse("10.1.0.0") + n % 300;
    fanOut.Add(newcomer);
    fanOut.Heard(newcomer);
    if (n % 3 == 0) fanOut.Remove(newcomer);
    (void)fanOut.Delivery(newcomer);
  }
  sender.join();
  EXPECT_EQ(toStayer.load(), kEvents);
  EXPECT_EQ(fanOut.Delivery(kA).sent, kEvents);
}

}  // namespace
