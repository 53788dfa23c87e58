// The IPv4 networks the host's own interfaces are on.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// In host byte order; `mask` has its `prefix` top bits set.
struct Ipv4Network {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};

// One entry per IPv4 address of an interface that is up, loopback included,
// with that address's netmask. Empty when the system cannot tell. A
// netlink dump on Linux: cheap, but not for every packet.
std::vector<Ipv4Network> LocalIpv4Networks();

}  // namespace platform
