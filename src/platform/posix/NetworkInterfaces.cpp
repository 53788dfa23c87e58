/*
 * Lists the IPv4 address and mask, in host byte order, of each interface address that is up, or
 * nothing if the system query fails.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

std::vector<Ipv4Network> LocalIpv4Networks() {
  std::vector<Ipv4Network> networks;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
      continue;
    Ipv4Network network;
    network.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    // Host order makes a /24 mask 0xFFFFFF00. An entry without a mask counts as a single host.
    network.mask = entry->ifa_netmask ? ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)
                                      : 0xFFFFFFFFu;
    networks.push_back(network);
  }
  ::freeifaddrs(list);
  return networks;
}

}  // namespace platform
