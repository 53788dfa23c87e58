#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "TextFit.h"

namespace {

using bmidi::CharacterCut;
using bmidi::LineCut;

TEST(TextFitTest, ATextIsCutBetweenCharactersOnly) {
  const struct {
    const char* text;
    std::size_t room;
    std::size_t length;
  } rows[] = {
      {"abcdefg", 5, 5},            // ASCII: at the room
      {"abc", 5, 3},                // fits: whole
      {"a\xC3\xA9", 2, 1},          // "a\u00e9": not between the two bytes of the accented e
      {"a\xC3\xA9", 3, 3},          // room for both
      {"\xE2\x82\xAC", 1, 0},       // the euro sign: nothing of it
      {"\xE2\x82\xAC", 2, 0},       // nor two of its three bytes
      {"x\xF0\x9F\x8E\xB9", 4, 1},  // four bytes: the x alone
      {"x\xF0\x9F\x8E\xB9", 5, 5},  // room for both
      {"\xC3\xA9\xC3\xA9", 3, 2},   // two accented e: the first
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CharacterCut(row.text, row.room), row.length) << row.text << " in " << row.room;
  }
}

TEST(TextFitTest, AListIsCutAfterAWholeName) {
  const struct {
    const char* lines;
    std::size_t room;
    std::size_t length;
  } rows[] = {
      {"ab:in\ncd:out\n", 13, 13}, {"ab:in\ncd:out\n", 12, 6}, {"ab:in\ncd:out\n", 6, 6},
      {"ab:in\ncd:out\n", 5, 0},   {"ab:in\ncd:out\n", 0, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LineCut(row.lines, row.room), row.length) << row.lines << " in " << row.room;
  }
}

// What the status's list of 2 048 bytes holds when more clients are joined
// than fit: only names as they were, however the bytes fall.
TEST(TextFitTest, ManyNamesWithWideCharactersKeepOnlyWholeNames) {
  std::set<std::string> names;
  std::string lines;
  for (int i = 0; lines.size() < 5000; ++i) {
    std::string name = "Synth\xC3\xA9 \xE2\x82\xAC" + std::to_string(i) + ":midi \xF0\x9F\x8E\xB9 in";
    names.insert(name);
    lines += name + "\n";
  }
  for (std::size_t room = 2000; room < 2100; ++room) {
    const std::string_view kept(lines.data(), LineCut(lines, room));
    ASSERT_LE(kept.size(), room);
    ASSERT_GT(kept.size(), room - 60);  // at most one name is left out of the room
    std::string_view rest = kept;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      ASSERT_NE(feed, std::string_view::npos);
      EXPECT_EQ(names.count(std::string(rest.substr(0, feed))), 1u);
      rest.remove_prefix(feed + 1);
    }
  }
}

}  // namespace
