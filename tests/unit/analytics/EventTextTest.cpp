/*
 * Checks the pure text and number helpers behind an event: the timestamp, the bounded random
 * number, the session id and the request body. Random numbers are tested with scripted draws,
 * which makes both the result and the number of draws exact, and then with the system source,
 * where just the range and shape can be checked.
 */
#include "analytics/EventText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <vector>

namespace {

constexpr std::int64_t kSecond = kTicksPerSecond;

struct TimestampRow {
  std::int64_t ticks;
  std::string expected;
};

void PrintTo(const TimestampRow& row, std::ostream* os) { *os << row.ticks << " ticks"; }

class FormatTimestampTest : public testing::TestWithParam<TimestampRow> {};

TEST_P(FormatTimestampTest, FormatsUtcSeconds) {
  // A local time zone far from UTC must not show through.
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library take up the new TZ value, which it may otherwise have cached.
  tzset();
  EXPECT_EQ(formatTimestamp(GetParam().ticks), GetParam().expected);
}

// The 9'999'999 extra ticks must be cut off, not rounded up to 14:07:10. The last row lies beyond
// the range of a signed 32-bit time.
INSTANTIATE_TEST_SUITE_P(Rows, FormatTimestampTest,
                         testing::Values(TimestampRow{0, "1970-01-01T00:00:00Z"},
                                         TimestampRow{1709647629 * kSecond + 9'999'999, "2024-03-05T14:07:09Z"},
                                         TimestampRow{1709251199 * kSecond, "2024-02-29T23:59:59Z"},
                                         TimestampRow{4102444800 * kSecond, "2100-01-01T00:00:00Z"}));

struct RandomRow {
  std::uint64_t bound;
  std::vector<std::uint32_t> draws;
  std::uint64_t expected;
  std::size_t drawsUsed;
};

void PrintTo(const RandomRow& row, std::ostream* os) {
  *os << "below " << row.bound << " drawing";
  for (std::uint32_t draw : row.draws) *os << ' ' << draw;
}

class RandomBelowTest : public testing::TestWithParam<RandomRow> {};

// The result is the high part of bound times draw: 100'000'000 * 0x80000001 / 2^32 is just over
// 50'000'000. A bound of 2^40 needs two draws, high half first: {1, 0} is 2^32, and 2^32 * 2^40 /
// 2^64 = 256.
TEST_P(RandomBelowTest, MultipliesAndRejects) {
  const RandomRow& row = GetParam();
  std::size_t used = 0;
  // at() throws once the script runs out, so one draw too many fails the test; the count checked
  // below catches one too few.
  const auto draw = [&] { return row.draws.at(used++); };
  EXPECT_EQ(randomBelow(row.bound, draw), row.expected);
  EXPECT_EQ(used, row.drawsUsed);
}

// A draw of 0 falls in the biased low range of every bound that does not
// divide 2^32 and is rejected; the largest draw maps to bound - 1.
INSTANTIATE_TEST_SUITE_P(Rows, RandomBelowTest,
                         testing::Values(RandomRow{3, {0, 0xFFFFFFFFu}, 2, 2},
                                         RandomRow{100'000'000, {0, 0xFFFFFFFFu}, 99'999'999, 2},
                                         RandomRow{100'000'000, {0x80000001u}, 50'000'000, 1},
                                         RandomRow{1, {0x12345678u}, 0, 1},
                                         RandomRow{std::uint64_t{1} << 40, {1, 0}, 256, 2}, RandomRow{0, {}, 0, 0}));

TEST(RandomBelowTest, SystemSourceStaysInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(7), 7u);
}

// The fixed length of 18 means that a small random part has to be padded with zeros.
TEST(NewSessionIdTest, UnixSecondsThenEightRandomDigits) {
  const std::string id = newSessionId(1709647629 * kSecond + 5);
  ASSERT_EQ(id.size(), 18u);
  EXPECT_EQ(id.substr(0, 10), "1709647629");
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(BuildRequestBodyTest, JoinsEventsAsAnArray) {
  EXPECT_EQ(buildRequestBody({"{\"a\":1}"}), "[{\"a\":1}]");
  EXPECT_EQ(buildRequestBody({"{}", "{\"b\":2}", "{}"}), "[{},{\"b\":2},{}]");
}

}  // namespace
