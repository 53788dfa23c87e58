/*
 * Trims text, reduces locale and architecture names to a common form, and converts between UTF-8
 * and UTF-16. Both conversions go through single code points: decodeUtf8 feeds the making of
 * surrogate pairs, and joined pairs feed appendUtf8. Letters and digits are tested by ASCII
 * ranges, so the process's locale has no influence. Nothing here keeps state.
 */
#include "analytics/TextUtilities.h"

#include <cstdint>

namespace {

constexpr char kWhitespace[] = " \t\r\n\f\v";
constexpr char32_t kReplacement = 0xFFFD;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Decodes one code point at `i` and moves past it; malformed, overlong and
// surrogate sequences give U+FFFD and consume one byte.
char32_t decodeUtf8(const std::string& text, std::size_t& i) {
  // char may be signed; without the cast a byte such as 0xC3 could turn negative and pass for
  // ASCII below.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte gives the length, the top bits of the value and the smallest value that needs
  // this length. For C3 A9 the value starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Checked before any following byte is read. A text ending in E2 82 gives two U+FFFD, one for
  // each byte.
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum 0x80, and is refused as overlong; ED A0 80 gives the
  // surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate and does not check it; utf16ToUtf8
// replaces unpaired surrogates beforehand. U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string trimWhitespace(const std::string& text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string normalizeLocale(const std::string& text) {
  std::string name = trimWhitespace(text);
  // Cut before the comparison, so "C.UTF-8" counts as "C" too; "de_DE.UTF-8@euro" ends as "de-DE".
  const auto cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.erase(cut);
  if (name == "C" || name == "POSIX") return {};
  std::string out;
  for (const char c : name) {
    if (isAsciiAlnum(c)) {
      out.push_back(c);
    } else if (c == '-' || c == '_') {
      out.push_back('-');
    }
  }
  return out;
}

std::string normalizeArch(const std::string& text) {
  const std::string arch = toLowerAscii(trimWhitespace(text));
  if (arch == "x86_64" || arch == "amd64" || arch == "x64") return "x86_64";
  if (arch == "arm64" || arch == "aarch64") return "arm64";
  if (arch == "x86" || arch == "ia32" || arch == "i386" || arch == "i686") return "x86";
  // Comes after the arm64 test, since "arm64" has this prefix as well; "armv7l" gives "arm".
  if (arch.size() >= 3 && arch.compare(0, 3, "arm") == 0) return "arm";
  return arch;
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // No increment here: decodeUtf8 moves i on by at least one byte, even for bad input.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decodeUtf8(text, i);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200
      // give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate counts only with a low one right after it, and the length is tested before
    // that unit is read. The pair is consumed together; a half on its own falls to the next
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // unpaired surrogate
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string utf16ToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return utf16ToUtf8(std::u16string(text));
}
