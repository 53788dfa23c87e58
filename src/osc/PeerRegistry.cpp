#include "osc/PeerRegistry.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::uint32_t kLoopbackNetwork = 0x7F000000;
constexpr std::uint32_t kLoopbackMask = 0xFF000000;

// Never a peer whatever the policy: no host, every host, or a group.
bool IsUnicast(std::uint32_t address) {
  const std::uint32_t top = address >> 28;
  return address != 0 && address != 0xFFFFFFFFu && top != 0xE && top != 0xF;
}

// Inside one of `networks`, and not the broadcast address of the one it is
// in (sending there would reach every host of that network). A /31 has no
// broadcast address: both of its addresses are hosts of a point-to-point link.
bool InNetworks(const std::vector<platform::Ipv4Network>& networks, std::uint32_t address) {
  for (const platform::Ipv4Network& network : networks) {
    if ((address & network.mask) != (network.address & network.mask)) continue;
    const bool hasBroadcast = network.mask < 0xFFFFFFFEu;
    if (hasBroadcast && (address | network.mask) == 0xFFFFFFFFu) return false;
    return true;
  }
  return false;
}

}  // namespace

PeerRegistry::PeerRegistry(PeerPolicy policy, std::size_t bound, Clock clock, NetworkLister lister)
    : policy_(std::move(policy)), bound_(bound), clock_(clock), lister_(lister) {
  entries_.reserve(bound_);
}

std::vector<PeerRegistry::Entry>::iterator PeerRegistry::Find(std::uint32_t address) {
  return std::lower_bound(entries_.begin(), entries_.end(), address,
                          [](const Entry& entry, std::uint32_t value) { return entry.address < value; });
}

// Asked for every message: the clock is read only when the host's networks
// may have to be looked up again.
bool PeerRegistry::Accepts(std::uint32_t address) {
  if ((address & kLoopbackMask) == kLoopbackNetwork) return true;
  if (!IsUnicast(address)) return false;
  switch (policy_.scope) {
    case PeerPolicy::Scope::AnySource:
      return true;
    case PeerPolicy::Scope::Listed:
      return InNetworks(policy_.networks, address);
    case PeerPolicy::Scope::HostNetworks:
      break;
  }
  if (hostNetworksRead_ && InNetworks(hostNetworks_, address)) return true;
  const std::int64_t now = clock_();
  if (hostNetworksRead_ && now - hostNetworksReadAt_ < kNetworkRefreshMs) return false;
  hostNetworks_ = lister_();
  hostNetworksRead_ = true;
  hostNetworksReadAt_ = now;
  return InNetworks(hostNetworks_, address);
}

// The one silent the longest of the peers not yet established, or of all
// peers when every one is.
std::vector<PeerRegistry::Entry>::iterator PeerRegistry::Victim() {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (victim == entries_.end() || (!it->established && victim->established) ||
        (it->established == victim->established && it->lastReceived < victim->lastReceived)) {
      victim = it;
    }
  }
  return victim;
}

PeerRegistry::Registration PeerRegistry::Receive(std::uint32_t address) {
  const std::int64_t now = clock_();
  auto it = Find(address);
  if (it != entries_.end() && it->address == address) {
    it->lastReceived = now;
    ++it->messagesFrom;
    if (!it->established && now - it->firstReceived >= kEstablishedAfterMs) it->established = true;
    return {};
  }
  if (bound_ == 0 || !Accepts(address)) return {Outcome::Refused, 0};
  if (!RoomForNewcomer(now)) return {entries_.size() >= bound_ ? Outcome::Deferred : Outcome::Paced, 0};
  Registration registration{Outcome::Added, 0};
  if (entries_.size() >= bound_) {
    if (displaced_ && now - displacedAt_ < kDisplacementIntervalMs) return {Outcome::Deferred, 0};
    displaced_ = true;
    displacedAt_ = now;
    const auto victim = Victim();
    registration = {Outcome::Replaced, victim->address};
    entries_.erase(victim);
    NoteDeparture(now);
    it = Find(address);
  }
  entries_.insert(it, Entry{address, now, now, false, 1});
  return registration;
}

bool PeerRegistry::Remove(std::uint32_t address) {
  const auto it = Find(address);
  if (it == entries_.end() || it->address != address) return false;
  entries_.erase(it);
  NoteDeparture(clock_());
  return true;
}

// Every address that was a peer at some moment of the last second is either
// a peer now or one of the departures since; checked at each newcomer, that
// keeps every one-second window within the limit.
bool PeerRegistry::RoomForNewcomer(std::int64_t now) {
  while (!departures_.empty() && now - departures_.front() >= kNewcomerWindowMs) departures_.pop_front();
  return entries_.size() + departures_.size() < bound_ + kMaxNewcomersPerSecond;
}

void PeerRegistry::NoteDeparture(std::int64_t now) { departures_.push_back(now); }

void PeerRegistry::CopyAddresses(std::vector<std::uint32_t>& out) const {
  out.clear();
  for (const Entry& entry : entries_) out.push_back(entry.address);
}

std::vector<PeerStatus> PeerRegistry::Describe() const {
  std::vector<PeerStatus> described;
  const std::int64_t now = clock_();
  for (const Entry& entry : entries_) {
    PeerStatus peer;
    peer.address = entry.address;
    peer.firstReceivedAgoMs = now - entry.firstReceived;
    peer.lastReceivedAgoMs = now - entry.lastReceived;
    peer.messagesFrom = entry.messagesFrom;
    described.push_back(peer);
  }
  return described;
}
