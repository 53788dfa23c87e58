// Texts cut to fit the fixed fields of BMIDI_Status: where a text is too
// long, it ends where its reader still finds whole characters and, in a
// list of port names, whole names. Pure functions, tried without a server.
#pragma once

#include <cstddef>
#include <string_view>

namespace bmidi {

// The length of the longest start of `text` of at most `room` bytes that
// ends between two UTF-8 characters: never inside one.
inline std::size_t CharacterCut(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t length = room;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

// The length of the longest start of `lines` (names, each ending in a line
// feed) of at most `room` bytes that ends after a whole line: a name that
// does not fit is left out with every one after it, never cut.
inline std::size_t LineCut(std::string_view lines, std::size_t room) {
  if (lines.size() <= room) return lines.size();
  const std::size_t lastFeed = lines.rfind('\n', room == 0 ? 0 : room - 1);
  return lastFeed == std::string_view::npos || lastFeed >= room ? 0 : lastFeed + 1;
}

}  // namespace bmidi
