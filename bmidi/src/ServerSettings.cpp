/*
 * Builds the PipeWire property text from the user's own and maps a setting to a write timing; both
 * functions treat null as unset.
 */
#include "ServerSettings.h"

#include <cstring>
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
  // Strips one outer pair of braces so the result does not nest: "{ a = 1 }" becomes "{
  // jack.fix-midi-events = false a = 1 }". The size check also keeps front() off an empty view.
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

}  // namespace bmidi
