// The UDP peers that MIDI from the port is sent to: a bounded set in which
// the least recently heard peer makes room, open by default only to sources
// on the loopback and on the networks of the host's own interfaces, so a
// forged off-link source cannot make the bridge send to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/NetworkInterfaces.h"

// Far more controllers than any stage holds, yet small enough that one
// event's fan-out stays well under a millisecond of the window thread and
// that a flood of forged sources cannot grow it any further.
constexpr std::size_t kMaxPeers = 256;
// A peer heard again this long after it was first heard counts as
// established; room is made among the others first, so a flood of sources
// that each speak once churns only among themselves.
constexpr std::int64_t kEstablishedAfterMs = 1000;
// The host's networks are looked up again on a miss, at most this often:
// addresses come and go, and a flood must not turn into a lookup per packet.
constexpr std::int64_t kNetworkRefreshMs = 1000;

struct PeerPolicy {
  enum class Scope {
    HostNetworks,  // loopback and the networks of the host's interfaces
    Listed,        // loopback and the networks in `networks`
    AnySource,     // every unicast source
  };
  Scope scope = Scope::HostNetworks;
  std::vector<platform::Ipv4Network> networks;
};

// QUORVANE_PEERS=any gives AnySource; otherwise QUORVANE_PEER_NETWORKS, a
// comma-separated list of networks in CIDR form, gives Listed; otherwise
// HostNetworks. An entry that does not parse is left out and told once.
PeerPolicy PeerPolicyFromEnvironment();
// The same from the two values (null: not set); entries that do not parse
// are added to `rejected`.
PeerPolicy PeerPolicyFrom(const char* peers, const char* networks, std::vector<std::string>& rejected);

// "a.b.c.d/n" (n from 0 to 32) or "a.b.c.d" for a single address.
bool ParseIpv4Network(const std::string& text, platform::Ipv4Network& network);

// "a.b.c.d" of an address in host byte order.
std::string DottedAddress(std::uint32_t address);

class PeerRegistry {
 public:
  using Clock = std::int64_t (*)();  // monotonic milliseconds
  using NetworkLister = std::vector<platform::Ipv4Network> (*)();

  enum class Outcome {
    Known,     // already a peer: only heard again
    Added,     // a new peer in a free place
    Replaced,  // a new peer in the place of `replaced`
    Refused,   // not a source the policy accepts: not a peer
  };
  struct Heard {
    Outcome outcome = Outcome::Known;
    std::uint32_t replaced = 0;
  };

  PeerRegistry(PeerPolicy policy, std::size_t bound, Clock clock, NetworkLister lister);

  // A message other than "/pong" came from `address`.
  Heard Hear(std::uint32_t address);
  // "/pong" came from `address`; true when it was a peer.
  bool Remove(std::uint32_t address);
  // The peers in ascending order, into `out` (which keeps its storage).
  void CopyAddresses(std::vector<std::uint32_t>& out) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  struct Entry {
    std::uint32_t address;
    std::int64_t firstHeard;
    std::int64_t lastHeard;
    bool established;
  };

  bool Accepts(std::uint32_t address, std::int64_t now);
  std::vector<Entry>::iterator Find(std::uint32_t address);
  std::vector<Entry>::iterator Victim();

  PeerPolicy policy_;
  std::size_t bound_;
  Clock clock_;
  NetworkLister lister_;
  // Ascending by address; its storage is taken once for the whole bound.
  std::vector<Entry> entries_;
  std::vector<platform::Ipv4Network> hostNetworks_;
  bool hostNetworksRead_ = false;
  std::int64_t hostNetworksReadAt_ = 0;
};
