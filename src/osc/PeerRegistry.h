// The UDP peers that MIDI from the port is sent to: a bounded set in which
// the peer silent the longest makes room, open only to the sources that
// the peer policy accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "osc/PeerPolicy.h"
#include "platform/NetworkInterfaces.h"
#include "report/StatusReport.h"

// Far more controllers than any stage holds, yet small enough that one
// event's fan-out stays well under a millisecond of the sending thread and
// that a flood of forged sources cannot grow it any further.
constexpr std::size_t kMaxPeers = 256;
// A peer received again this long after it was first received counts as
// established; room is made among the others first, so a flood of sources
// that each speak once churns only among themselves.
constexpr std::int64_t kEstablishedAfterMs = 1000;
// While the registry is full, a newcomer takes a peer's place at most once
// in this interval (16 a second): forged sources then turn over a few places
// a second instead of steering the fan-out to thousands of addresses, and a
// peer that is received more often than this is never the one silent the longest.
constexpr std::size_t kMaxDisplacementsPerSecond = 16;
constexpr std::int64_t kDisplacementIntervalMs = (1000 + kMaxDisplacementsPerSecond - 1) / kMaxDisplacementsPerSecond;
// However peers come and go ("/pong" included), at most the bound plus this
// many distinct addresses are peers within any one second, so that
// registering and leaving in turn cannot steer the fan-out to thousands of
// addresses either.
constexpr std::size_t kMaxNewcomersPerSecond = kMaxDisplacementsPerSecond;
constexpr std::int64_t kNewcomerWindowMs = 1000;
// The host's networks are looked up again on a miss, at most this often:
// addresses come and go, and a flood must not turn into a lookup per packet.
constexpr std::int64_t kNetworkRefreshMs = 1000;

class PeerRegistry {
 public:
  using Clock = std::int64_t (*)();  // monotonic milliseconds
  using NetworkLister = std::vector<platform::Ipv4Network> (*)();

  enum class Outcome {
    Known,     // already a peer: only received again
    Added,     // a new peer in a free place
    Replaced,  // a new peer in the place of `replaced`
    Deferred,  // full, and newcomers took places at the most allowed pace: received, not a peer
    Paced,     // not full, but peers came and went at the most allowed pace: received, not a peer
    Refused,   // not a source the policy accepts: not a peer
  };
  struct Registration {
    Outcome outcome = Outcome::Known;
    std::uint32_t replaced = 0;
  };

  PeerRegistry(PeerPolicy policy, std::size_t bound, Clock clock, NetworkLister lister);

  // Whether the policy lets `address` be accepted at all: loopback always, no
  // address that is not a single host, and otherwise the policy's networks
  // (the host's own ones looked up again on a miss, at most once in
  // kNetworkRefreshMs). Never the broadcast address of such a network.
  bool Accepts(std::uint32_t address);

  // A message other than "/pong" came from `address`.
  Registration Receive(std::uint32_t address);
  // "/pong" came from `address`; true when it was a peer.
  bool Remove(std::uint32_t address);
  // The peers in ascending order, into `out` (which keeps its storage).
  void CopyAddresses(std::vector<std::uint32_t>& out) const;
  // The peers in ascending order, with their times as ages and the messages
  // received from them.
  std::vector<PeerStatus> Describe() const;
  std::size_t size() const { return entries_.size(); }
  std::size_t bound() const { return bound_; }
  const PeerPolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::uint32_t address;
    std::int64_t firstReceived;
    std::int64_t lastReceived;
    bool established;
    std::uint64_t messagesFrom = 0;
  };

  std::vector<Entry>::iterator Find(std::uint32_t address);
  std::vector<Entry>::iterator Victim();
  // Whether one more peer keeps the peers of the last second within the bound
  // plus kMaxNewcomersPerSecond.
  bool RoomForNewcomer(std::int64_t now);
  void NoteDeparture(std::int64_t now);

  PeerPolicy policy_;
  std::size_t bound_;
  Clock clock_;
  NetworkLister lister_;
  // Ascending by address; its storage is taken once for the whole bound.
  std::vector<Entry> entries_;
  std::vector<platform::Ipv4Network> hostNetworks_;
  bool hostNetworksRead_ = false;
  std::int64_t hostNetworksReadAt_ = 0;
  // When a newcomer last took a peer's place.
  bool displaced_ = false;
  std::int64_t displacedAt_ = 0;
  // When the peers that left within the last kNewcomerWindowMs left, oldest
  // first; never more than the bound plus kMaxNewcomersPerSecond.
  std::deque<std::int64_t> departures_;
};
