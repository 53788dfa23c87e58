#include "platform/NetworkInterfaces.h"

// winsock2.h before iphlpapi.h, in a block of its own so that sorting keeps
// it first: the adapter types need the socket types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

namespace platform {

std::vector<Ipv4Network> LocalIpv4Networks() {
  std::vector<Ipv4Network> networks;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return networks;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      Ipv4Network network;
      network.address = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
      const unsigned prefix = unicast->OnLinkPrefixLength;
      network.mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - prefix);
      networks.push_back(network);
    }
  }
  return networks;
}

}  // namespace platform
