// The peer-network setting and the address text on arbitrary input. The
// text before the first line feed is QUORVANE_PEERS, the rest
// QUORVANE_PEER_NETWORKS. Each entry must come out as a small reference
// parser, written differently (by splitting), reads it; every network kept
// has no host bits and its text reads back as the same network.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hub/Ipv4Text.h"
#include "osc/PeerPolicy.h"

namespace {

// Text with n separators gives n + 1 parts, empty ones kept, so "1..2" yields "1", "" and "2".
// Empty text gives one empty part, which is why callers may read parts[0] unchecked.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The digit limit is tested before the sum is built, so with the callers' two or three digits the
// value cannot overflow. Signs and blanks are refused, but leading zeros count as decimal: "010"
// is 10.
std::optional<unsigned> Decimal(const std::string& digits, std::size_t maxDigits, unsigned maxValue) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > maxValue) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> ReferenceAddress(const std::string& text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const std::string& part : parts) {
    const auto value = Decimal(part, 3, 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
  }
  return address;
}

std::optional<platform::Ipv4Network> ReferenceNetwork(const std::string& text) {
  const auto parts = Split(text, '/');
  if (parts.size() > 2) return std::nullopt;
  const auto address = ReferenceAddress(parts[0]);
  if (!address) return std::nullopt;
  unsigned prefix = 32;
  if (parts.size() == 2) {
    const auto value = Decimal(parts[1], 2, 32);
    if (!value) return std::nullopt;
    prefix = *value;
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
  // by 8 and gives 0xFFFFFF00.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return platform::Ipv4Network{*address & mask, mask};
}

std::string Trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// Words of a setting are read without regard to ASCII case.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool Same(const platform::Ipv4Network& a, const platform::Ipv4Network& b) {
  return a.address == b.address && a.mask == b.mask;
}

// Unlike assert, this still stops the run when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the environment can hold: text up to the first zero byte.
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  const auto newline = input.find('\n');
  // Without a line feed the first setting is passed as a null pointer, that is, unset. A line feed
  // at the very start makes it set but empty.
  const std::optional<std::string> peers =
      newline == std::string::npos ? std::nullopt : std::optional<std::string>(input.substr(0, newline));
  const std::string networks = newline == std::string::npos ? input : input.substr(newline + 1);

  std::uint32_t address = 0;
  // The whole input, line feed included, is also tried as a single address.
  const auto referenceAddress = ReferenceAddress(input);
  Check(ParseIpv4Address(input, address) == referenceAddress.has_value());
  if (referenceAddress) {
    Check(address == *referenceAddress);
    std::uint32_t again = 0;
    Check(ParseIpv4Address(DottedAddress(address), again) && again == address);
  }

  std::vector<std::string> rejected;
  const PeerPolicy policy = PeerPolicyFrom(peers ? peers->c_str() : nullptr, networks.c_str(), rejected);
  // The word is compared untrimmed, so " any" does not count. With "any", the networks text must
  // leave neither a network nor a rejected entry.
  if (peers && AsciiLower(*peers) == "any") {
    Check(policy.scope == PeerPolicy::Scope::AnySource && policy.networks.empty() && rejected.empty());
    return 0;
  }
  Check(policy.scope == PeerPolicy::Scope::Listed);
  std::vector<platform::Ipv4Network> expected;
  std::vector<std::string> expectedRejected;
  for (const std::string& entry : Split(networks, ',')) {
    const std::string trimmed = Trimmed(entry);
    if (const auto network = ReferenceNetwork(trimmed)) {
      expected.push_back(*network);
    } else if (!trimmed.empty()) {
      expectedRejected.push_back(trimmed);
    }
  }
  Check(rejected == expectedRejected);
  // The sizes must match before the loop indexes both lists together.
  Check(policy.networks.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const platform::Ipv4Network& network = policy.networks[i];
    Check(Same(network, expected[i]));
    Check((network.address & ~network.mask) == 0);
    platform::Ipv4Network again;
    Check(ParseIpv4Network(DottedNetwork(network), again) && Same(again, network));
  }
  return 0;
}
