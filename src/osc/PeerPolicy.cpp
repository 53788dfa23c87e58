#include "osc/PeerPolicy.h"

#include <cstdlib>

#include "hub/Ipv4Text.h"
#include "hub/Log.h"
#include "hub/SettingWord.h"
#include "hub/Settings.h"

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

PeerPolicy PeerPolicyFrom(const char* peers, const char* networks, std::vector<std::string>& rejected) {
  PeerPolicy policy;
  if (IsSettingWord(peers, "any")) {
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

namespace {

std::string JoinedNetworks(const std::vector<platform::Ipv4Network>& networks) {
  std::string joined;
  for (const platform::Ipv4Network& network : networks) joined += (joined.empty() ? "" : ",") + DottedNetwork(network);
  return joined;
}

// Which sources a policy lets in, for the lines that follow a setting the
// bridge could not take as it was written.
std::string AcceptedText(const PeerPolicy& policy) {
  switch (policy.scope) {
    case PeerPolicy::Scope::AnySource:
      return "every sender is accepted";
    case PeerPolicy::Scope::HostNetworks:
      return "loopback and this computer's own networks are accepted";
    case PeerPolicy::Scope::Listed:
      break;
  }
  if (policy.networks.empty()) {
    return "only loopback is accepted, not even this computer's own networks (unset QUORVANE_PEER_NETWORKS to accept "
           "them)";
  }
  return "loopback and " + JoinedNetworks(policy.networks) + " are accepted";
}

}  // namespace

PeerPolicy PeerPolicyFromEnvironment() {
  std::vector<std::string> rejected;
  const char* peers = Setting("QUORVANE_PEERS");
  PeerPolicy policy = PeerPolicyFrom(peers, Setting("QUORVANE_PEER_NETWORKS"), rejected);
  if (peers != nullptr && *peers != '\0' && policy.scope != PeerPolicy::Scope::AnySource) {
    LogDegraded("peers-setting", std::string("QUORVANE_PEERS=") + peers +
                                     " is not understood (any, or unset) and is ignored: " + AcceptedText(policy));
  }
  for (const std::string& entry : rejected) {
    LogDegraded("peer-network " + entry,
                "QUORVANE_PEER_NETWORKS: '" + entry +
                    "' is not a network such as 192.168.1.0/24; it is left out: " + AcceptedText(policy));
  }
  return policy;
}

std::string RefusedSourceText(std::uint32_t address, PeerPolicy::Scope scope) {
  const std::string source = "ignoring messages from " + DottedAddress(address) + ": ";
  const std::string network = DottedNetwork({address & kRefusedNetworkMask, kRefusedNetworkMask});
  std::string why;
  switch (scope) {
    case PeerPolicy::Scope::AnySource:
      return source + "it is not the address of a single host";
    case PeerPolicy::Scope::HostNetworks:
      why = "is neither loopback nor one of this computer's networks";
      break;
    case PeerPolicy::Scope::Listed:
      why = "is neither loopback nor in QUORVANE_PEER_NETWORKS";
      break;
  }
  // The user's own list, where there is one, with this network added.
  std::vector<std::string> rejected;
  const PeerPolicy listed = PeerPolicyFrom(nullptr, Setting("QUORVANE_PEER_NETWORKS"), rejected);
  if (scope == PeerPolicy::Scope::Listed && !listed.networks.empty()) {
    return source + "its network (" + network + ") " + why +
           "; QUORVANE_PEER_NETWORKS=" + JoinedNetworks(listed.networks) + "," + network +
           " (your list with its network added) or QUORVANE_PEERS=any lets it in";
  }
  return source + "its network (" + network + ") " + why +
         "; QUORVANE_PEER_NETWORKS (the networks to accept besides loopback, such as 192.168.1.0/24," + network +
         ") or QUORVANE_PEERS=any lets it in";
}
