// What another process of the same user may ask the running bridge on the
// channel that keeps one instance: one line of text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The longest request line, its line feed included; a longer one is refused.
constexpr std::size_t kMaxControlRequestBytes = 64;

enum class ControlRequest { Status, StatusJson, Monitor };

// "status", "status json" or "monitor", ended by one line feed; nothing else.
// Pure: the same text always gives the same answer.
std::optional<ControlRequest> ParseControlRequest(std::string_view line);
// The line that asks for `request`, line feed included.
std::string ControlRequestLine(ControlRequest request);
