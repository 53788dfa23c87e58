#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"
#include "hub/Log.h"
#include "osc/KeyboardEmulation.h"

namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, KeepsEmptyPieces) { EXPECT_EQ(SplitOnPlus(GetParam().text), GetParam().pieces); }

INSTANTIATE_TEST_SUITE_P(Rows, Split,
                         testing::Values(SplitCase{"A+B", {"A", "B"}}, SplitCase{"A++B", {"A", "", "B"}},
                                         SplitCase{"SHIFT+", {"SHIFT", ""}}, SplitCase{"+", {"", ""}},
                                         SplitCase{"+A", {"", "A"}}, SplitCase{"", {""}},
                                         SplitCase{"PAGE DOWN", {"PAGE DOWN"}}));

struct KeyCase {
  const char* name;
  std::string text;
  int action;
  std::vector<KeyEvent> keys;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint8_t kReturn = 13, kShift = 16, kControl = 17, kEscape = 27, kPageDown = 34, kA = 'A', kB = 'B',
                       kX = 'X', kOne = '1', kPlusKey = 0xBB;

const KeyCase kCases[] = {
    {"enter_press_and_release", "ENTER", 3, {{kReturn, true}, {kReturn, false}}},
    {"names_are_case_sensitive", "enter", 3, {}},
    {"names_are_case_sensitive_press", "enter", 0, {}},
    {"letter_action_0_only_down", "a", 0, {{kA, true}}},
    {"letter_action_1_only_up", "a", 1, {{kA, false}}},
    {"other_action_presses", "a", 7, {{kA, true}}},
    {"negative_action_presses", "a", -1, {{kA, true}}},
    {"upper_case_letter_same_key_no_shift", "A", 3, {{kA, true}, {kA, false}}},
    {"shifted_character_without_shift", "!", 3, {{kOne, true}, {kOne, false}}},
    {"plus_alone_is_a_character", "+", 3, {{kPlusKey, true}, {kPlusKey, false}}},
    {"unresolvable_character", "~", 3, {}},
    {"byte_0x80_or_above", "\x80", 3, {}},
    {"byte_0xff", "\xFF", 3, {}},
    {"two_byte_utf8_is_a_name_not_found", "\xC3\xA9", 3, {}},
    {"empty_text", "", 3, {}},
    {"combination_action_1_releases_in_reverse", "CONTROL+x", 1, {{kX, false}, {kControl, false}}},
    {"combination_action_3",
     "CONTROL+SHIFT+ESC",
     3,
     {{kControl, true}, {kShift, true}, {kEscape, true}, {kEscape, false}, {kShift, false}, {kControl, false}}},
    {"combination_other_action_presses_only",
     "CONTROL+SHIFT+ESC",
     2,
     {{kControl, true}, {kShift, true}, {kEscape, true}}},
    {"empty_piece_skipped", "SHIFT+", 3, {{kShift, true}, {kShift, false}}},
    {"empty_middle_piece_skipped", "A++B", 3, {{kA, true}, {kB, true}, {kB, false}, {kA, false}}},
    {"unknown_piece_skipped", "CONTROL+NOPE+a", 3, {{kControl, true}, {kA, true}, {kA, false}, {kControl, false}}},
    {"page_down_with_blank", "PAGE DOWN", 3, {{kPageDown, true}, {kPageDown, false}}},
    {"page_down_then_shift", "PAGE DOWN+SHIFT", 0, {{kPageDown, true}, {kShift, true}}},
    {"f1", "F1", 3, {{112, true}, {112, false}}},
    {"f20", "F20", 3, {{131, true}, {131, false}}},
    {"f21_not_a_key", "F21", 3, {}},
    {"command_is_left_windows_key", "COMMAND", 3, {{91, true}, {91, false}}},
    {"every_named_key",
     "TAB+SPACE+BACKSPACE+CAPSLOCK+HOME+PAGE UP+DELETE+END+LEFT+RIGHT+DOWN+UP+ALT",
     0,
     {{9, true},
      {32, true},
      {8, true},
      {20, true},
      {36, true},
      {33, true},
      {46, true},
      {35, true},
      {37, true},
      {39, true},
      {40, true},
      {38, true},
      {18, true}}},
};

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, InjectsInOrder) {
  const KeyCase& c = GetParam();
  RecordingKeyboard keyboard;
  KeyEmulator emulator(keyboard);
  emulator.HandleKeyMessage(c.text, c.action);
  EXPECT_EQ(keyboard.Events(), c.keys);
}

INSTANTIATE_TEST_SUITE_P(Rows, Keys, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Through the manager, as the dispatch reaches the keys.
TEST(KeysWithoutDisplay, TouchNothingAndAreLoggedOnce) {
  ResetLogForTesting(false);
  ServiceUnderTest service;
  service.keyboard.available = false;
  testing::internal::CaptureStderr();
  service.manager->HandleKeyMessage("ENTER", 3);
  service.manager->HandleKeyMessage("a", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane Bridge: a \"/key\" message arrived but no display can take keys ($DISPLAY): keys are not "
            "pressed\n");
  EXPECT_TRUE(service.keyboard.Events().empty());
}

struct KeysSettingCase {
  const char* value;  // null: not set
  bool on;
  bool understood;
};

void PrintTo(const KeysSettingCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)"); }

class KeysSetting : public testing::TestWithParam<KeysSettingCase> {};

TEST_P(KeysSetting, Reads) {
  bool understood = false;
  EXPECT_EQ(RemoteKeysFrom(GetParam().value, understood), GetParam().on);
  EXPECT_EQ(understood, GetParam().understood);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeysSetting,
                         testing::Values(KeysSettingCase{nullptr, true, true}, KeysSettingCase{"", true, true},
                                         KeysSettingCase{"on", true, true}, KeysSettingCase{"1", true, true},
                                         KeysSettingCase{"Yes", true, true}, KeysSettingCase{"TRUE", true, true},
                                         KeysSettingCase{"off", false, true}, KeysSettingCase{"OFF", false, true},
                                         KeysSettingCase{"0", false, true}, KeysSettingCase{"No", false, true},
                                         KeysSettingCase{"false", false, true}, KeysSettingCase{"FaLsE", false, true},
                                         // Meant to say something, most likely "off".
                                         KeysSettingCase{"disabled", false, false},
                                         KeysSettingCase{" off", false, false}, KeysSettingCase{"2", false, false}));

// With keys off, "/key" is ignored from every source, and all else stays:
// the sender registers and MIDI plays.
TEST(KeysOff, KeyMessagesAreIgnoredAndTheRestStays) {
  OfflineService service([](OSCManager::Settings& settings) { settings.keys = false; });
  const Bytes key = Message("/key", [](osc::OutboundPacketStream& p) { p << "CONTROL+SHIFT+ESC" << 3; });
  const Bytes note = Message("/midi", [](osc::OutboundPacketStream& p) { p << osc::MidiMessage(0x00403C90); });
  service.Receive(key, Udp("10.0.0.2"));
  service.Receive(key, Usb());
  service.Receive(note, Udp("10.0.0.3"));
  EXPECT_TRUE(service.keyboard.Events().empty());
  const auto played = service.midi.Drain();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].message, 0x00403C90u);
  EXPECT_EQ(service.manager->Peers(),
            (std::vector<std::uint32_t>{UdpPeer::Parse("10.0.0.2"), UdpPeer::Parse("10.0.0.3")}));
}

}  // namespace
