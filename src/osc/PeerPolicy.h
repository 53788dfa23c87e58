// Which UDP sources the bridge accepts at all, and may therefore answer: by
// default only the loopback and the networks of the host's own interfaces,
// so that a routed or forged source can neither play, nor press keys, nor
// make the bridge send to it. Read from QUORVANE_PEERS and
// QUORVANE_PEER_NETWORKS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/NetworkInterfaces.h"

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
// HostNetworks. An entry that does not parse is left out and logged once.
PeerPolicy PeerPolicyFromEnvironment();
// The same from the two values (null: not set); entries that do not parse
// are added to `rejected`.
PeerPolicy PeerPolicyFrom(const char* peers, const char* networks, std::vector<std::string>& rejected);

// The network a refused source is logged under: the source's own is unknown,
// since it lies outside every network the policy knows.
constexpr std::uint32_t kRefusedNetworkMask = 0xFFFFFF00u;

// The user's line for a source the policy refuses: why, and the settings
// that would let it in.
std::string RefusedSourceText(std::uint32_t address, PeerPolicy::Scope scope);
