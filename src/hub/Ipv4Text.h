// IPv4 addresses and networks as text: what the settings are written in and
// what the log shows. Addresses are in host byte order.
#pragma once

#include <cstdint>
#include <string>

#include "platform/NetworkInterfaces.h"

// "a.b.c.d", each part a decimal number from 0 to 255 of at most three digits.
bool ParseIpv4Address(const std::string& text, std::uint32_t& address);

// "a.b.c.d/n" (n from 0 to 32) or "a.b.c.d" for a single address; the host
// bits of the address are cleared.
bool ParseIpv4Network(const std::string& text, platform::Ipv4Network& network);

// "a.b.c.d".
std::string DottedAddress(std::uint32_t address);

// "a.b.c.d/n"; the mask is taken to be contiguous.
std::string DottedNetwork(const platform::Ipv4Network& network);
