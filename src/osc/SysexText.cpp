#include "osc/SysexText.h"

#include <array>
#include <cstdint>

namespace {

// What a character can be to strtol in base 16, in the C locale: a digit
// (its value), a blank, a sign, or anything else.
constexpr std::uint8_t kBlank = 16, kPlus = 17, kMinus = 18, kOther = 19;

constexpr auto kKind = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (auto& kind : kinds) kind = kOther;
  for (int c = '0'; c <= '9'; ++c) kinds[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) kinds[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) kinds[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) kinds[static_cast<unsigned char>(c)] = kBlank;
  kinds['+'] = kPlus;
  kinds['-'] = kMinus;
  return kinds;
}();

// strtol on the two characters, without its call and its locale: a "0x"
// prefix reads as 0 and a second blank or sign ends the number, so two
// characters leave only these cases.
std::uint8_t PairValue(char high, char low) {
  const std::uint8_t first = kKind[static_cast<unsigned char>(high)];
  const std::uint8_t second = kKind[static_cast<unsigned char>(low)];
  if (first < 16) return second < 16 ? static_cast<std::uint8_t>(first * 16 + second) : first;
  if (second >= 16) return 0;
  if (first == kBlank || first == kPlus) return second;
  if (first == kMinus) return static_cast<std::uint8_t>(-second);
  return 0;
}

}  // namespace

std::string SysexBytesFromText(std::string_view text) {
  const std::size_t n = SysexTextBytes(text.size());
  if (n > kMaxSysexBytes) return {};
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(PairValue(text[2 * i], text[2 * i + 1]));
  return bytes;
}
