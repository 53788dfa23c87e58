// Text helpers of the analytics subsystem, which keeps all its text in UTF-8.
#pragma once

#include <string>

#include "hub/JsonText.h"  // escapeJson, the one JSON escaper

// Without leading and trailing space, tab, CR, LF, form feed and vertical tab.
std::string trimWhitespace(const std::string& text);

// A locale name reduced to letters, digits and "-" (for "_" too), without
// codeset or modifier; "C" and "POSIX" give an empty text.
std::string normalizeLocale(const std::string& text);

// "x86_64", "arm64", "x86", "arm" for their common spellings; any other text
// lower-cased.
std::string normalizeArch(const std::string& text);

// Invalid input becomes U+FFFD in either direction.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const char16_t* text);
std::string utf16ToUtf8(const std::u16string& text);
