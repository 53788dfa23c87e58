// Text of a table row for a test's name and its failure message: one line of
// printable ASCII whatever bytes the row holds, so that the test list stays
// one test a line and a failing row can be told from the others.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The bytes in double quotes; a tab, a line feed or a carriage return as in
// C, any other byte outside printable ASCII as \xHH.
inline std::string Visible(std::string_view bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c == '\t' || c == '\n' || c == '\r') {
      text += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text + "\"";
}
