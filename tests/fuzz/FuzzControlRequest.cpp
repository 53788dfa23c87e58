// The request line another process sends to the running bridge, on
// arbitrary bytes. Only the three known lines are accepted, each exactly as
// a reference written differently (a table of the whole lines) has it, and
// the line that asks for an accepted request reads back as that request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/ControlRequest.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseControlRequest(line);
  static const struct {
    std::string_view line;
    ControlRequest request;
  } kKnown[] = {{"status\n", ControlRequest::Status},
                {"status json\n", ControlRequest::StatusJson},
                {"monitor\n", ControlRequest::Monitor}};
  bool known = false;
  for (const auto& entry : kKnown) {
    if (line == entry.line) {
      known = true;
      Check(parsed && *parsed == entry.request);
    }
  }
  Check(known == parsed.has_value());
  if (parsed) {
    Check(size <= kMaxControlRequestBytes);
    Check(ControlRequestLine(*parsed) == line);
  }
  return 0;
}
