// Serialised events: the text of one event, of a request body, and the
// timestamp and session identifier inside them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// 100-ns ticks since 1970-01-01 UTC, the time unit of events.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerMillisecond = 10'000;

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; fractions of a second are dropped.
std::string formatTimestamp(std::int64_t ticks);

// Uniform over 0 ... bound-1, drawn from the operating system's random
// source; 0 for a bound of 0.
std::uint64_t randomBelow(std::uint64_t bound);
// The same over a given source of 32-bit draws.
std::uint64_t randomBelow(std::uint64_t bound, const std::function<std::uint32_t()>& draw);

// Unix seconds of `nowTicks` followed by eight random decimal digits.
std::string newSessionId(std::int64_t nowTicks);

// One event object; `timestamp` and `sessionId` go in unescaped,
// `systemPropsJson` and `propsJson` verbatim.
std::string buildEventJson(const std::string& timestamp, const std::string& sessionId, const std::string& eventName,
                           const std::string& systemPropsJson, const std::string& propsJson);

// "[" + the events separated by "," + "]".
std::string buildRequestBody(const std::vector<std::string>& events);
