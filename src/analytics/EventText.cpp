/*
 * Builds the texts of the event protocol: timestamps, session identifiers, single events and the
 * array that carries them. newSessionId joins the clock's seconds to a number from randomBelow,
 * whose wide bounds rely on multiply64 for a 128-bit product. Nothing here keeps state between
 * calls, and values that arrive as ready JSON are pasted in as they are.
 */
#include "analytics/EventText.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <random>

#include "analytics/TextUtilities.h"

namespace {

constexpr std::uint64_t kSessionRandomBound = 100'000'000;

struct Product128 {
  std::uint64_t high;
  std::uint64_t low;
};

// Schoolbook multiplication on 32-bit halves. The sum in `cross` cannot overflow: two addends of
// at most 2^32 - 1 and one product of at most (2^32 - 1)^2 add up to exactly 2^64 - 1.
Product128 multiply64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
  const std::uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow;
  const std::uint64_t highLow = aHigh * bLow;
  const std::uint64_t lowHigh = aLow * bHigh;
  const std::uint64_t cross = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + lowHigh;
  return {aHigh * bHigh + (highLow >> 32) + (cross >> 32), (cross << 32) | (lowLow & 0xFFFFFFFFu)};
}

}  // namespace

std::string formatTimestamp(std::int64_t ticks) {
  using namespace std::chrono;
  const sys_seconds time{seconds{ticks / kTicksPerSecond}};
  // Flooring, not truncating, keeps the time of day non-negative before 1970 as well.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Multiply-and-reject: the high part of draw × bound is uniform once the
// draws whose low part falls below (2^w − bound) mod bound are rejected.
std::uint64_t randomBelow(std::uint64_t bound, const std::function<std::uint32_t()>& draw) {
  if (bound == 0) return 0;
  if (bound <= (std::uint64_t{1} << 32)) {
    // For a bound of 10 this is 4294967286 mod 10 = 6, so products with a low half of 0 to 5 are
    // drawn again.
    const std::uint64_t threshold = ((std::uint64_t{1} << 32) - bound) % bound;
    for (;;) {
      const std::uint64_t product = std::uint64_t{draw()} * bound;
      if ((product & 0xFFFFFFFFu) >= threshold) return product >> 32;
    }
  }
  // Unsigned wrap-around makes 0 - bound equal to 2^64 - bound, which has no direct 64-bit
  // spelling.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t value = (std::uint64_t{draw()} << 32) | draw();
    const Product128 product = multiply64(value, bound);
    if (product.low >= threshold) return product.high;
  }
}

std::uint64_t randomBelow(std::uint64_t bound) {
  std::random_device device;
  return randomBelow(bound, [&device] { return static_cast<std::uint32_t>(device()); });
}

std::string newSessionId(std::int64_t nowTicks) {
  std::uint64_t random = 0;
  try {
    random = randomBelow(kSessionRandomBound);
  } catch (const std::exception&) {
    // No random source: the seconds alone still tell sessions apart.
  }
  const auto seconds = static_cast<std::uint64_t>(nowTicks / kTicksPerSecond);
  // Multiplying keeps the leading zeros of the random part: second 1700000000 with random 42 gives
  // 170000000000000042.
  return std::to_string(seconds * kSessionRandomBound + random);
}

std::string buildEventJson(const std::string& timestamp, const std::string& sessionId, const std::string& eventName,
                           const std::string& systemPropsJson, const std::string& propsJson) {
  std::string json;
  json.reserve(96 + timestamp.size() + sessionId.size() + eventName.size() + systemPropsJson.size() + propsJson.size());
  json += "{\"timestamp\":\"" + timestamp + "\"";
  json += ",\"sessionId\":\"" + sessionId + "\"";
  json += ",\"eventName\":\"" + escapeJson(eventName) + "\"";
  // Both objects must be complete JSON; an empty text would leave a key without a value.
  json += ",\"systemProps\":" + systemPropsJson;
  json += ",\"props\":" + propsJson;
  json += "}";
  return json;
}

std::string buildRequestBody(const std::vector<std::string>& events) {
  std::string body = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body += ",";
    body += events[i];
  }
  body += "]";
  return body;
}
