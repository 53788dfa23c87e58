#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"
#include "hub/Log.h"
#include "osc/KeyboardEmulation.h"
#include "osc/MidiPacket.h"
#include "report/StatusReport.h"
#include "route/WayOut.h"
#include "support/Deadline.h"

namespace {

// There is one more piece than there are plus signs, so "+" gives two empty pieces and the empty
// text gives one.
struct SplitCase {
  std::string text;
  std::vector<std::string> pieces;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the type. The quotes
// keep an empty text visible in a failure message.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, KeepsEmptyPieces) { EXPECT_EQ(SplitOnPlus(GetParam().text), GetParam().pieces); }

// These rows get index numbers as names, because texts with plus signs and blanks are not valid
// test names. The last row shows that a blank does not separate pieces.
INSTANTIATE_TEST_SUITE_P(Rows, Split,
                         testing::Values(SplitCase{"A+B", {"A", "B"}}, SplitCase{"A++B", {"A", "", "B"}},
                                         SplitCase{"SHIFT+", {"SHIFT", ""}}, SplitCase{"+", {"", ""}},
                                         SplitCase{"+A", {"", "A"}}, SplitCase{"", {""}},
                                         SplitCase{"PAGE DOWN", {"PAGE DOWN"}}));

// The keys are the complete expected sequence, so an empty list means that nothing may be
// injected.
struct KeyCase {
  const char* name;
  std::string text;
  int action;
  std::vector<KeyEvent> keys;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Letters and digits use the code of their own character: "a" and "A" both expect 65, and "!"
// expects the key of "1", 49.
constexpr std::uint8_t kReturn = 13, kShift = 16, kControl = 17, kEscape = 27, kPageDown = 34, kA = 'A', kB = 'B',
                       kX = 'X', kOne = '1', kPlusKey = 0xBB;

// Action 1 only releases, 3 presses and then releases, and the other values tried (0, 2, 7, -1)
// only press. Releases run backwards: "CONTROL+NOPE+a" with 3 drops NOPE, then gives control down,
// A down, A up, control up. A single character is looked up before any splitting, otherwise "+"
// would become two empty pieces and press nothing. Function keys count up from 112, so F20 is 112
// + 19 = 131.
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

// In order, and all of one message in one batch (one flush on X).
TEST_P(Keys, InjectsInOrder) {
  const KeyCase& c = GetParam();
  RecordingKeyboard keyboard;
  KeyEmulator emulator(keyboard);
  emulator.Press(emulator.Read(c.text, c.action));
  EXPECT_EQ(keyboard.Events(), c.keys);
  EXPECT_EQ(keyboard.Batches(), c.keys.empty() ? 0 : 1);
}

// The row name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Keys, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

Bytes Key(const std::string& text, int action) {
  return Message("/key", [&](osc::OutboundPacketStream& p) { p << text.c_str() << action; });
}

// Through the manager, as the dispatch reaches the keys.
TEST(KeysWithoutDisplay, TouchNothingAndAreLoggedOnce) {
  ResetLogForTesting(false);
  ServiceUnderTest service;
  service.keyboard.available = false;
  ASSERT_TRUE(service.manager->KeysDone(kStepDeadline));
  testing::internal::CaptureStderr();
  for (const Bytes& key : {Key("ENTER", 3), Key("a", 0)}) {
    service.manager->ProcessPacket(key.data(), static_cast<int>(key.size()), Usb());
  }
  EXPECT_TRUE(service.KeysPressed().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane Bridge: a \"/key\" message arrived but no display can take keys ($DISPLAY): keys are not "
            "pressed\n");
}

// "a+b+c+...", the letters over again.
std::string Letters(std::size_t keys) {
  std::string text;
  for (std::size_t n = 0; n < keys; ++n) {
    if (n > 0) text += '+';
    text += static_cast<char>('a' + n % 26);
  }
  return text;
}

struct BoundCase {
  const char* name;
  std::string text;
  std::size_t pressed;  // the first letters of Letters, pressed and released
  std::uint64_t dropped;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ChordBound : public testing::TestWithParam<BoundCase> {};

// A combination presses its first keys and counts the rest in the status.
TEST_P(ChordBound, PressesTheFirstKeysAndCountsTheRest) {
  const BoundCase& c = GetParam();
  OfflineService service([](OSCManager::Settings&) {});
  service.Receive(Key(c.text, 3), Usb());
  std::vector<KeyEvent> expected;
  for (std::size_t n = 0; n < c.pressed; ++n) expected.push_back({static_cast<std::uint8_t>('A' + n % 26), true});
  for (std::size_t n = c.pressed; n-- > 0;) expected.push_back({static_cast<std::uint8_t>('A' + n % 26), false});
  EXPECT_EQ(service.KeysPressed(), expected);
  BridgeStatus status;
  service.manager->FillStatus(status);
  EXPECT_EQ(status.keysDroppedFromChords, c.dropped);
  EXPECT_EQ(status.keyMessagesDropped, 0u);
  EXPECT_EQ(status.keysPerChord, kMaxChordKeys);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChordBound,
    testing::Values(BoundCase{"one_key", Letters(1), 1, 0}, BoundCase{"sixteen_keys", Letters(16), 16, 0},
                    BoundCase{"seventeen_keys", Letters(17), 16, 1},
                    BoundCase{"sixty_thousand_characters", Letters(30000), 16, 29984},
                    // Every piece counts, the empty ones too.
                    BoundCase{"sixty_thousand_plus_signs", std::string(60000, '+'), 0, 60001 - 16},
                    BoundCase{"sixty_thousand_characters_of_one_name", std::string(60000, 'a'), 0, 0}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// A keyboard whose first injection waits until the test lets it go, as XTest
// does when the X server stops reading.
class StuckKeyboard : public RecordingKeyboard {
 public:
  void InjectKeys(std::span<const platform::KeyStroke> strokes) override {
    {
      std::unique_lock<std::mutex> hold(mutex);
      stuck = true;
      changed.notify_all();
      changed.wait(hold, [this] { return released; });
    }
    RecordingKeyboard::InjectKeys(strokes);
  }
  void WaitUntilStuck() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return stuck; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool stuck = false;
  bool released = false;
};

std::vector<KeyEvent> Tap(std::uint8_t key) { return {{key, true}, {key, false}}; }

// While the keyboard is stuck, key messages, MIDI, registrations and the
// fan-out go on; key messages beyond the queue are dropped and counted, and
// those queued are pressed in arrival order once the keyboard goes on.
TEST(KeysWhileTheKeyboardIsStuck, NobodyWaitsForIt) {
  StuckKeyboard keyboard;
  OfflineService service([&](OSCManager::Settings& settings) { settings.keyboard = &keyboard; });
  FinishesWithin(kStepDeadline, "handing a key message over", [&] { service.Receive(Key("a", 3), Usb()); });
  keyboard.WaitUntilStuck();
  constexpr std::size_t kBeyond = 5;
  std::vector<KeyEvent> expected = Tap('A');
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  FinishesWithin(kStepDeadline, "key messages, MIDI and the fan-out beside a stuck keyboard", [&] {
    for (std::size_t n = 0; n < kMaxQueuedKeyMessages + kBeyond; ++n) {
      const auto letter = static_cast<char>('b' + n % 25);
      service.Receive(Key(std::string(1, letter), 3), Udp("10.0.0.2"));
      if (n < kMaxQueuedKeyMessages) {
        for (const KeyEvent& event : Tap(static_cast<std::uint8_t>(letter - 'a' + 'A'))) expected.push_back(event);
      }
    }
    service.Receive(Message("/midi", [](osc::OutboundPacketStream& p) { p << osc::MidiMessage(0x00403C90); }),
                    Udp("10.0.0.3"));
    WayOut wayOut;
    wayOut.AddSink(*service.manager);
    wayOut.Send(MidiEvent{0x00403C90, false, "", {}, {}});
    EXPECT_EQ(service.manager->Peers(),
              (std::vector<std::uint32_t>{UdpPeer::Parse("10.0.0.2"), UdpPeer::Parse("10.0.0.3")}));
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane Bridge: \"/key\" messages come faster than the keyboard takes them: some are dropped\n");
  EXPECT_EQ(service.midi.Drain().size(), 1u);
  BridgeStatus status;
  service.manager->FillStatus(status);
  EXPECT_EQ(status.keyMessagesDropped, kBeyond);
  keyboard.Release();
  ASSERT_TRUE(service.manager->KeysDone(kStepDeadline));
  EXPECT_EQ(keyboard.Events(), expected);
}

// A release dropped for want of room would leave its key down: the message
// queued before it lets go of every key held once it is done.
TEST(KeysWhileTheKeyboardIsStuck, ADroppedReleaseStillLetsGo) {
  StuckKeyboard keyboard;
  OfflineService service([&](OSCManager::Settings& settings) { settings.keyboard = &keyboard; });
  service.Receive(Key("a", 3), Usb());
  keyboard.WaitUntilStuck();
  service.Receive(Key("SHIFT", 0), Usb());
  for (std::size_t n = 1; n < kMaxQueuedKeyMessages; ++n) service.Receive(Key("b", 3), Usb());
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  service.Receive(Key("SHIFT", 1), Usb());
  testing::internal::GetCapturedStderr();
  keyboard.Release();
  ASSERT_TRUE(service.manager->KeysDone(kStepDeadline));
  const std::vector<KeyEvent> events = keyboard.Events();
  ASSERT_EQ(events.size(), 2 + 1 + 2 * (kMaxQueuedKeyMessages - 1) + 1);
  EXPECT_EQ(events[2], (KeyEvent{kShift, true}));
  EXPECT_EQ(events.back(), (KeyEvent{kShift, false}));
}

// Keys that a remote app left down are let go when the bridge ends.
TEST(KeysHeldDown, AreReleasedWhenTheManagerGoes) {
  RecordingKeyboard keyboard;
  {
    OfflineService service([&](OSCManager::Settings& settings) { settings.keyboard = &keyboard; });
    service.Receive(Key("CONTROL+SHIFT", 0), Usb());
    service.Receive(Key("a", 3), Usb());
    ASSERT_TRUE(service.manager->KeysDone(kStepDeadline));
  }
  EXPECT_EQ(keyboard.Events(),
            (std::vector<KeyEvent>{
                {kControl, true}, {kShift, true}, {kA, true}, {kA, false}, {kShift, false}, {kControl, false}}));
}

// Unset and empty both mean on. Text that is not recognised turns keys off and is reported as not
// understood. Letter case is ignored but blanks are not trimmed, so "OFF" is understood and " off"
// is not.
struct KeysSettingCase {
  const char* value;  // null: not set
  bool on;
  bool understood;
};

// Streaming a null character pointer is undefined, hence the substitute text for the unset row.
void PrintTo(const KeysSettingCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)"); }

class KeysSetting : public testing::TestWithParam<KeysSettingCase> {};

TEST_P(KeysSetting, Reads) {
  // Starts as false, so a row that expects true passes only if the call sets it.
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
  EXPECT_TRUE(service.KeysPressed().empty());
  const auto played = service.midi.Drain();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].message, 0x00403C90u);
  EXPECT_EQ(service.manager->Peers(),
            (std::vector<std::uint32_t>{UdpPeer::Parse("10.0.0.2"), UdpPeer::Parse("10.0.0.3")}));
}

}  // namespace
