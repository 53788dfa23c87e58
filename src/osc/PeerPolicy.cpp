/*
 * Turns two environment values into the policy that decides which sources are heard, and words the
 * log line for a source that was refused. The parsing takes plain strings and hands back the
 * entries it could not read; the environment wrapper logs those and still returns the policy.
 */
#include "osc/PeerPolicy.h"

#include <cstdlib>
#include <cstring>

#include "hub/Log.h"
#include "osc/Ipv4Text.h"

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

PeerPolicy PeerPolicyFrom(const char* peers, const char* networks, std::vector<std::string>& rejected) {
  PeerPolicy policy;
  // Only this exact text counts, and it wins: the network list is then not even parsed.
  if (peers != nullptr && std::strcmp(peers, "any") == 0) {
    policy.scope = PeerPolicy::Scope::AnySource;
    return policy;
  }
  if (networks == nullptr) return policy;
  // Set from here on even if no entry parses, so an empty list leaves only loopback, not the
  // host's networks.
  policy.scope = PeerPolicy::Scope::Listed;
  const std::string list = networks;
  // "a, b," splits into "a", "b" and an empty entry, which is skipped silently. After the last
  // entry `start` is one past the size, which ends the loop.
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

std::string RefusedSourceText(std::uint32_t address, PeerPolicy::Scope scope) {
  const std::string source = "ignoring messages from " + DottedAddress(address) + ": ";
  // For example, 0xC0A80714 is masked to 0xC0A80700.
  const std::string network = DottedNetwork({address & kRefusedNetworkMask, kRefusedNetworkMask});
  std::string why;
  switch (scope) {
    case PeerPolicy::Scope::AnySource:
      // Returns early because no setting would let such an address in, so none is suggested.
      return source + "it is not the address of a single host";
    case PeerPolicy::Scope::HostNetworks:
      why = "is neither loopback nor one of this computer's networks";
      break;
    case PeerPolicy::Scope::Listed:
      why = "is neither loopback nor in QUORVANE_PEER_NETWORKS";
      break;
  }
  return source + "its network (" + network + ") " + why +
         "; QUORVANE_PEER_NETWORKS (the networks to hear besides loopback, such as 192.168.1.0/24," + network +
         ") or QUORVANE_PEERS=any lets it in";
}
