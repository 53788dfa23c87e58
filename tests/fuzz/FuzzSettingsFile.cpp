// The settings file's reader on arbitrary text, beside a small reference
// reader written differently (by splitting): every setting it keeps is what
// the last good line for it says, every other line that is neither empty nor
// a comment (one with a zero byte included) is named once with its number,
// and a variable of the environment always wins.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hub/Settings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string Trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool Known(const std::string& name) {
  for (const char* known : kSettingNames) {
    if (name == known) return true;
  }
  return false;
}

// The environment sets the first setting, to nothing.
const char* Environment(const char* name) { return std::string(name) == kSettingNames[0] ? "" : nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const SettingsReader settings(&Environment, "bridge.conf", true, text);

  std::map<std::string, std::string> expected;
  std::size_t problems = 0;
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.find('\0') != std::string::npos) {
      ++problems;
      continue;
    }
    const auto equals = line.find('=');
    const std::string name = equals == std::string::npos ? "" : Trimmed(line.substr(0, equals));
    if (equals == std::string::npos || !Known(name)) {
      ++problems;
      continue;
    }
    expected[name] = Trimmed(line.substr(equals + 1));
  }
  Check(settings.Problems().size() == problems);
  for (const std::string& problem : settings.Problems()) Check(problem.rfind("bridge.conf line ", 0) == 0);
  for (const char* name : kSettingNames) {
    const char* value = settings.Get(name);
    if (name == kSettingNames[0]) {
      Check(value != nullptr && *value == '\0');
    } else if (const auto found = expected.find(name); found != expected.end()) {
      Check(value != nullptr && found->second == value);
    } else {
      Check(value == nullptr);
    }
  }
  return 0;
}
