// The analytics endpoint and JSON text helpers on arbitrary text: the
// endpoint is empty or ends with the events path, and escapeJson always
// gives the content of a well-formed JSON string in valid UTF-8, which
// stands for its input unchanged whenever the input was UTF-8 (bytes that
// are none become U+FFFD). The input is the App Key, a NUL byte, the host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/Endpoints.h"
#include "analytics/TextUtilities.h"

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The grammar of a JSON string's content (RFC 8259, section 7), byte-wise;
// decodes it into `decoded` for the escapes this grammar allows.
bool IsJsonStringContent(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '"':
        decoded.push_back('"');
        break;
      case '\\':
        decoded.push_back('\\');
        break;
      case '/':
        decoded.push_back('/');
        break;
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= text.size()) return false;
        for (int k = 1; k <= 4; ++k) {
          if (!IsHex(text[i + k])) return false;
        }
        const unsigned long value = std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
        // escapeJson escapes control characters this way, and writes U+FFFD
        // for a byte that is no UTF-8.
        if (value == 0xFFFD) {
          decoded += "\xEF\xBF\xBD";
        } else if (value >= 0x20) {
          return false;
        } else {
          decoded.push_back(static_cast<char>(value));
        }
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string appKey = input.substr(0, cut);
  const std::string host = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  const std::string endpoint = resolveEndpoint(appKey, host);
  if (!endpoint.empty() && !EndsWith(endpoint, kEventsPath)) std::abort();

  for (const std::string* text : {&appKey, &host, &input}) {
    const std::string escaped = escapeJson(*text);
    std::string decoded;
    if (!IsJsonStringContent(escaped, decoded)) std::abort();
    if (!IsUtf8(escaped)) std::abort();
    if (IsUtf8(*text) && decoded != *text) std::abort();  // nothing lost or changed on the way
  }
  return 0;
}
