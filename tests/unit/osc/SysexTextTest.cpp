#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "osc/SysexText.h"

namespace {

using namespace std::string_literals;

struct TextCase {
  const char* name;
  std::string text;
  std::string bytes;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const TextCase kCases[] = {
    {"upper case", "F07E7F0601F7", "\xF0\x7E\x7F\x06\x01\xF7"s},
    {"lower case", "f07e7f0601f7", "\xF0\x7E\x7F\x06\x01\xF7"s},
    {"odd length drops the last character", "F0F7A", "\xF0\xF7"s},
    {"one character", "F", ""},
    {"empty", "", ""},
    // Each pair as strtol reads it: a sign, a digit up to the first other
    // character, a blank before a digit, 0 without digits.
    {"strtol pairs", "-17GG7 1+F0x", "\xFF\x07\x00\x01\x0F\x00"s},
    {"minus one", "-1", "\xFF"s},
    {"digit then other", "7G", "\x07"s},
    {"other then digit", "G7", "\x00"s},
    {"blanks", " 7\t-\n \r0", "\x07\x00\x00\x00"s},
    {"minus zero and plus zero", "-0+0", "\x00\x00"s},
    {"sign then sign", "+-", "\x00"s},
    {"a zero character",
     std::string("\0"
                 "7",
                 2),
     "\x00"s},
    {"bytes above 0x7F", "\xB9\xB7", "\x00"s},
    {"64000 characters", Repeat("7F", 32000), std::string(32000, '\x7F')},
    {"64001 characters", Repeat("7F", 32000) + "1", std::string(32000, '\x7F')},
    {"64002 characters give nothing", Repeat("7F", 32001), ""},
};

class SysexTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(SysexTextTest, GivesTheBytesTheTextStandsFor) {
  const TextCase& c = GetParam();
  EXPECT_EQ(SysexBytesFromText(c.text), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, SysexTextTest, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// The decoder reads pairs without strtol: every pair of characters there is
// gives strtol's byte.
TEST(SysexText, EveryPairGivesWhatStrtolReads) {
  for (int high = 0; high < 256; ++high) {
    for (int low = 0; low < 256; ++low) {
      const char pair[3] = {static_cast<char>(high), static_cast<char>(low), '\0'};
      const auto expected = static_cast<char>(std::strtol(pair, nullptr, 16) & 0xFF);
      ASSERT_EQ(SysexBytesFromText(std::string(pair, 2)), std::string(1, expected)) << high << " " << low;
    }
  }
}

}  // namespace
