#include "osc/PeerRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hub/Log.h"

namespace {

constexpr std::uint32_t kLoopbackNetwork = 0x7F000000;
constexpr std::uint32_t kLoopbackMask = 0xFF000000;

// Never a peer whatever the policy: no host, every host, or a group.
bool IsUnicast(std::uint32_t address) {
  const std::uint32_t top = address >> 28;
  return address != 0 && address != 0xFFFFFFFFu && top != 0xE && top != 0xF;
}

// Inside one of `networks`, and not the broadcast address of the one it is
// in (sending there would reach every host of that network).
bool InNetworks(const std::vector<platform::Ipv4Network>& networks, std::uint32_t address) {
  for (const platform::Ipv4Network& network : networks) {
    if ((address & network.mask) != (network.address & network.mask)) continue;
    const bool hasBroadcast = network.mask < 0xFFFFFFFEu;
    if (hasBroadcast && (address | network.mask) == 0xFFFFFFFFu) return false;
    return true;
  }
  return false;
}

bool ParseOctets(const std::string& text, std::uint32_t& address) {
  address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || value > 255) return false;
    address = address << 8 | value;
  }
  return at == text.size();
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool ParseIpv4Network(const std::string& text, platform::Ipv4Network& network) {
  const auto slash = text.find('/');
  std::uint32_t address = 0;
  if (!ParseOctets(text.substr(0, slash), address)) return false;
  unsigned prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = static_cast<unsigned>(std::atoi(digits.c_str()));
    if (prefix > 32) return false;
  }
  network.mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  network.address = address & network.mask;
  return true;
}

std::string DottedAddress(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

PeerPolicy PeerPolicyFrom(const char* peers, const char* networks, std::vector<std::string>& rejected) {
  PeerPolicy policy;
  if (peers != nullptr && std::strcmp(peers, "any") == 0) {
    policy.scope = PeerPolicy::Scope::AnySource;
    return policy;
  }
  if (networks == nullptr) return policy;
  policy.scope = PeerPolicy::Scope::Listed;
  const std::string list = networks;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = Trimmed(list.substr(start, end - start));
    platform::Ipv4Network network;
    if (ParseIpv4Network(entry, network)) {
      policy.networks.push_back(network);
    } else if (!entry.empty()) {
      rejected.push_back(entry);
    }
    start = end + 1;
  }
  return policy;
}

PeerPolicy PeerPolicyFromEnvironment() {
  std::vector<std::string> rejected;
  PeerPolicy policy = PeerPolicyFrom(std::getenv("QUORVANE_PEERS"), std::getenv("QUORVANE_PEER_NETWORKS"), rejected);
  for (const std::string& entry : rejected) {
    LogDegraded("peer-network " + entry,
                "QUORVANE_PEER_NETWORKS: '" + entry + "' is not a network such as 192.168.1.0/24; it is left out");
  }
  return policy;
}

PeerRegistry::PeerRegistry(PeerPolicy policy, std::size_t bound, Clock clock, NetworkLister lister)
    : policy_(std::move(policy)), bound_(bound), clock_(clock), lister_(lister) {
  entries_.reserve(bound_);
}

std::vector<PeerRegistry::Entry>::iterator PeerRegistry::Find(std::uint32_t address) {
  return std::lower_bound(entries_.begin(), entries_.end(), address,
                          [](const Entry& entry, std::uint32_t value) { return entry.address < value; });
}

bool PeerRegistry::Accepts(std::uint32_t address, std::int64_t now) {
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
  if (hostNetworksRead_ && now - hostNetworksReadAt_ < kNetworkRefreshMs) return false;
  hostNetworks_ = lister_();
  hostNetworksRead_ = true;
  hostNetworksReadAt_ = now;
  return InNetworks(hostNetworks_, address);
}

// The least recently heard of the peers not yet established, or of all
// peers when every one is.
std::vector<PeerRegistry::Entry>::iterator PeerRegistry::Victim() {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (victim == entries_.end() || (!it->established && victim->established) ||
        (it->established == victim->established && it->lastHeard < victim->lastHeard)) {
      victim = it;
    }
  }
  return victim;
}

PeerRegistry::Heard PeerRegistry::Hear(std::uint32_t address) {
  const std::int64_t now = clock_();
  auto it = Find(address);
  if (it != entries_.end() && it->address == address) {
    it->lastHeard = now;
    if (!it->established && now - it->firstHeard >= kEstablishedAfterMs) it->established = true;
    return {};
  }
  if (bound_ == 0 || !Accepts(address, now)) return {Outcome::Refused, 0};
  Heard heard{Outcome::Added, 0};
  if (entries_.size() >= bound_) {
    const auto victim = Victim();
    heard = {Outcome::Replaced, victim->address};
    entries_.erase(victim);
    it = Find(address);
  }
  entries_.insert(it, Entry{address, now, now, false});
  return heard;
}

bool PeerRegistry::Remove(std::uint32_t address) {
  const auto it = Find(address);
  if (it == entries_.end() || it->address != address) return false;
  entries_.erase(it);
  return true;
}

void PeerRegistry::CopyAddresses(std::vector<std::uint32_t>& out) const {
  out.clear();
  for (const Entry& entry : entries_) out.push_back(entry.address);
}
