#include "ServerSettings.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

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
  return setting && std::strcmp(setting, "immediate") == 0 ? WriteTiming::Immediate : WriteTiming::Timed;
}

namespace {

bool IsOneOf(const char* setting, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (strcasecmp(setting, word) == 0) return true;
  }
  return false;
}

}  // namespace

bool RealtimeDeliveryFrom(const char* setting) { return !(setting && IsOneOf(setting, {"off", "0", "no", "false"})); }

std::string SettingsNotUnderstood(const char* writeTiming, const char* realtimeDelivery, const char* latencyPeriods) {
  std::string lines;
  if (writeTiming && *writeTiming && std::strcmp(writeTiming, "timed") != 0 &&
      std::strcmp(writeTiming, "immediate") != 0) {
    lines +=
        std::string("BMIDI_WRITE_TIMING=") + writeTiming + " is not understood (timed, immediate): timed is used\n";
  }
  if (realtimeDelivery && *realtimeDelivery &&
      !IsOneOf(realtimeDelivery, {"on", "1", "yes", "true", "off", "0", "no", "false"})) {
    lines += std::string("BMIDI_REALTIME_DELIVERY=") + realtimeDelivery +
             " is not understood (on, off, 1, 0, yes, no, true, false): delivery stays realtime\n";
  }
  if (latencyPeriods && *latencyPeriods &&
      !(latencyPeriods[0] >= '1' && latencyPeriods[0] <= '8' && !latencyPeriods[1])) {
    lines += std::string("BMIDI_LATENCY_PERIODS=") + latencyPeriods + " is not understood (1 to 8): 1 is used\n";
  }
  return lines;
}

}  // namespace bmidi
