/*
 * Turns the text of settings into the values the library works with, and into messages about
 * values it does not recognise. Its functions depend only on their arguments and keep no state.
 * SettingsNotUnderstood asks WriteTimingFrom and LatencyPeriodsFrom for the resulting values, so
 * its warning about a useless combination follows the same rules as they do.
 */
#include "ServerSettings.h"

#include <string_view>

#include "Period.h"
#include "hub/SettingWord.h"

namespace bmidi {
namespace {

constexpr std::string_view kNoMidiFixes = "jack.fix-midi-events = false";

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::string PipeWirePropsWithoutMidiFixes(const char* user) {
  std::string_view body = Trimmed(user ? std::string_view(user) : std::string_view());
  // At most one pair of braces comes off, and the inside is trimmed again: "{ a = 1 }" and "a = 1"
  // both give "{ jack.fix-midi-events = false a = 1 }". The size test keeps front() and back() off
  // an empty text.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = Trimmed(body.substr(1, body.size() - 2));
  std::string merged = "{ ";
  merged += kNoMidiFixes;
  if (!body.empty()) {
    merged += ' ';
    merged += body;
  }
  merged += " }";
  return merged;
}

WriteTiming WriteTimingFrom(const char* setting) {
  return IsSettingWord(setting, "immediate") ? WriteTiming::Immediate : WriteTiming::Timed;
}

bool RealtimeDeliveryFrom(const char* setting) { return ReadSettingWord(setting) != SettingWord::Off; }

std::string SettingsNotUnderstood(const char* writeTiming, const char* realtimeDelivery, const char* latencyPeriods) {
  std::string lines;
  if (writeTiming && *writeTiming && !IsOneOfSettingWords(writeTiming, {"timed", "immediate"})) {
    lines +=
        std::string("BMIDI_WRITE_TIMING=") + writeTiming + " is not understood (timed, immediate): timed is used\n";
  }
  if (ReadSettingWord(realtimeDelivery) == SettingWord::Other) {
    lines += std::string("BMIDI_REALTIME_DELIVERY=") + realtimeDelivery +
             " is not understood (on, off, 1, 0, yes, no, true, false): delivery stays realtime\n";
  }
  // Unset and empty pass silently. Otherwise a single digit from 1 to 8 is required: "3" passes,
  // "0" and "12" are reported.
  if (latencyPeriods && *latencyPeriods &&
      !(latencyPeriods[0] >= '1' && latencyPeriods[0] <= '8' && !latencyPeriods[1])) {
    lines += std::string("BMIDI_LATENCY_PERIODS=") + latencyPeriods + " is not understood (1 to 8): 1 is used\n";
  } else if (LatencyPeriodsFrom(latencyPeriods) > 1 && WriteTimingFrom(writeTiming) == WriteTiming::Immediate) {
    lines += std::string("BMIDI_LATENCY_PERIODS=") + latencyPeriods +
             " has no effect with BMIDI_WRITE_TIMING=immediate, which writes each note at the start of the next "
             "period: unset one of them\n";
  }
  return lines;
}

}  // namespace bmidi
