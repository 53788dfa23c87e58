/*
 * Checks the text helpers behind the event texts and system properties: JSON escaping, trimming,
 * locale and architecture names, and conversion between UTF-8 and UTF-16. The tests are tables: a
 * row pairs an input with the exact result, and the parameterized test bodies merely call the
 * helper and compare. The helpers are called with nothing set up beforehand and the rows share no
 * state, so a row can be added or removed on its own. Many rows sit at the edge of a rule, such as
 * empty, all-blank or malformed input.
 */
#include "analytics/TextUtilities.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/RowText.h"

namespace {

struct TextRow {
  std::string input;
  std::string expected;
};

// GoogleTest uses this to describe a row when it fails; the inputs contain control bytes and
// broken UTF-8 that should not reach the terminal raw.
void PrintTo(const TextRow& row, std::ostream* os) { *os << Visible(row.input); }

// Builds a string from raw byte values, zero included; a string made from the literal "\0" would
// end at the zero and be empty.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

class EscapeJsonTest : public testing::TestWithParam<TextRow> {};

TEST_P(EscapeJsonTest, EscapesByteByByte) { EXPECT_EQ(escapeJson(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    EveryRow, EscapeJsonTest,
    testing::Values(TextRow{"\t", "\\t"}, TextRow{"\n", "\\n"}, TextRow{"\r", "\\r"}, TextRow{"\"", "\\\""},
                    TextRow{"\\", "\\\\"}, TextRow{bytes({0x00}), "\\u0000"}, TextRow{"\b", "\\u0008"},
                    TextRow{"\f", "\\u000c"}, TextRow{bytes({0x1B}), "\\u001b"}, TextRow{bytes({0x1F}), "\\u001f"},
                    TextRow{bytes({0x7F}), bytes({0x7F})}, TextRow{bytes({0x80, 0xC3, 0xFF}), "\\ufffd\\ufffd\\ufffd"},
                    TextRow{"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"}, TextRow{"a/b", "a/b"},
                    TextRow{"say \"hi\"\r\n", "say \\\"hi\\\"\\r\\n"}, TextRow{"", ""}));

class TrimWhitespaceTest : public testing::TestWithParam<TextRow> {};

TEST_P(TrimWhitespaceTest, RemovesOnlyTheEnds) { EXPECT_EQ(trimWhitespace(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, TrimWhitespaceTest,
                         testing::Values(TextRow{" \t\r\n\f\vA-EU-1 \v\f\n\r\t ", "A-EU-1"}, TextRow{" a b ", "a b"},
                                         TextRow{" \t\n", ""}, TextRow{"", ""}, TextRow{"x", "x"}));

class NormalizeLocaleTest : public testing::TestWithParam<TextRow> {};

TEST_P(NormalizeLocaleTest, Normalizes) { EXPECT_EQ(normalizeLocale(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, NormalizeLocaleTest,
                         testing::Values(TextRow{"de-DE", "de-DE"}, TextRow{"de_DE.UTF-8", "de-DE"},
                                         TextRow{" en_US ", "en-US"}, TextRow{"sr_RS@latin", "sr-RS"},
                                         TextRow{"ca_ES@valencia.UTF-8", "ca-ES"}, TextRow{"C", ""},
                                         TextRow{"POSIX", ""}, TextRow{"C.UTF-8", ""}, TextRow{"c", "c"},
                                         TextRow{"Cx", "Cx"}, TextRow{"zh-Hant_TW", "zh-Hant-TW"},
                                         TextRow{"e n!(x)", "enx"}, TextRow{"", ""}));

class NormalizeArchTest : public testing::TestWithParam<TextRow> {};

TEST_P(NormalizeArchTest, Maps) { EXPECT_EQ(normalizeArch(GetParam().input), GetParam().expected); }

// Case and outer blanks do not matter. "ARM64" and "armv7l" both begin with arm yet must end up
// apart, as arm64 and arm. A name without a mapping comes back in lower case.
INSTANTIATE_TEST_SUITE_P(Rows, NormalizeArchTest,
                         testing::Values(TextRow{"x86_64", "x86_64"}, TextRow{" AMD64 ", "x86_64"},
                                         TextRow{"x64", "x86_64"}, TextRow{"ARM64", "arm64"},
                                         TextRow{"aarch64", "arm64"}, TextRow{"IA32", "x86"}, TextRow{"x86", "x86"},
                                         TextRow{"i386", "x86"}, TextRow{"i686", "x86"}, TextRow{"ARM", "arm"},
                                         TextRow{"armv7l", "arm"}, TextRow{"ar", "ar"}, TextRow{"Unknown", "unknown"},
                                         TextRow{"RISCV64", "riscv64"}, TextRow{"", ""}));

struct Utf16Row {
  std::string utf8;
  std::u16string utf16;
  // Kept apart from `utf8` because malformed input does not survive the round trip: it returns as
  // the bytes EF BF BD.
  std::string backToUtf8;
};

void PrintTo(const Utf16Row& row, std::ostream* os) { *os << Visible(row.utf8); }

class Utf16Test : public testing::TestWithParam<Utf16Row> {};

TEST_P(Utf16Test, ConvertsBothWays) {
  EXPECT_EQ(utf8ToUtf16(GetParam().utf8), GetParam().utf16);
  EXPECT_EQ(utf16ToUtf8(GetParam().utf16), GetParam().backToUtf8);
  // The same text through a pointer, which has no length and is read up to its terminator; the
  // rows therefore hold no zero inside.
  EXPECT_EQ(utf16ToUtf8(GetParam().utf16.c_str()), GetParam().backToUtf8);
}

// U+1F600 lies beyond 16 bits and needs a surrogate pair. A broken sequence gives one U+FFFD per
// byte here: the cut-off E2 82 and the overlong C0 AF both give two. The literals with FF and BD
// are split before "b", which the compiler would otherwise read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Rows, Utf16Test,
                         testing::Values(Utf16Row{"", u"", ""}, Utf16Row{"de-DE", u"de-DE", "de-DE"},
                                         Utf16Row{"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
                                         Utf16Row{"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
                                         // Malformed input becomes U+FFFD rather than vanishing or crashing.
                                         Utf16Row{"a\xFF"
                                                  "b",
                                                  u"a\uFFFDb",
                                                  "a\xEF\xBF\xBD"
                                                  "b"},
                                         Utf16Row{"\xE2\x82", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         Utf16Row{"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"}));

TEST(Utf16Test, LoneSurrogateAndNullPointer) {
  // 0xD800 is the first half of a pair with no second half after it; it is replaced, and the 'x'
  // that follows must not be swallowed with it.
  const char16_t lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(utf16ToUtf8(lone), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

}  // namespace
