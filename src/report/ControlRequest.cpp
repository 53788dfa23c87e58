/*
 * Turns request lines into enum values and back; the two functions must keep the same words.
 */
#include "report/ControlRequest.h"

std::optional<ControlRequest> ParseControlRequest(std::string_view line) {
  // Checked before the line feed is cut off. "status\r\n" fails too, since the carriage return
  // stays.
  if (line.size() > kMaxControlRequestBytes || line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (line == "status") return ControlRequest::Status;
  if (line == "status json") return ControlRequest::StatusJson;
  if (line == "monitor") return ControlRequest::Monitor;
  return std::nullopt;
}

std::string ControlRequestLine(ControlRequest request) {
  switch (request) {
    case ControlRequest::Status:
      return "status\n";
    case ControlRequest::StatusJson:
      return "status json\n";
    case ControlRequest::Monitor:
      return "monitor\n";
  }
  return {};
}
