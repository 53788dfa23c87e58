#include "hub/Ipv4Text.h"

#include <bit>

bool ParseIpv4Address(const std::string& text, std::uint32_t& address) {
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

bool ParseIpv4Network(const std::string& text, platform::Ipv4Network& network) {
  const auto slash = text.find('/');
  std::uint32_t address = 0;
  if (!ParseIpv4Address(text.substr(0, slash), address)) return false;
  unsigned prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = static_cast<unsigned>(std::stoi(digits));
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

std::string DottedNetwork(const platform::Ipv4Network& network) {
  return DottedAddress(network.address) + "/" + std::to_string(std::popcount(network.mask));
}
