#include "osc/KeyboardEmulation.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/Log.h"
#include "hub/SettingWord.h"
#include "hub/Settings.h"
#include "platform/Keyboard.h"

std::map<std::string, std::uint16_t> MakeKeyTable() {
  std::map<std::string, std::uint16_t> table = {
      {"ENTER", 13},   {"TAB", 9},      {"SPACE", 32},  {"BACKSPACE", 8}, {"CAPSLOCK", 20},
      {"HOME", 36},    {"PAGE UP", 33}, {"DELETE", 46}, {"END", 35},      {"PAGE DOWN", 34},
      {"LEFT", 37},    {"RIGHT", 39},   {"DOWN", 40},   {"UP", 38},       {"SHIFT", 16},
      {"CONTROL", 17}, {"COMMAND", 91}, {"ALT", 18},    {"ESC", 27},
  };
  for (int n = 1; n <= 20; ++n) table["F" + std::to_string(n)] = static_cast<std::uint16_t>(111 + n);
  return table;
}

bool RemoteKeysFrom(const char* setting, bool& understood) {
  const SettingWord word = ReadSettingWord(setting);
  understood = word != SettingWord::Other;
  return word == SettingWord::Unset || word == SettingWord::On;
}

bool RemoteKeysFromEnvironment() {
  const char* setting = Setting("QUORVANE_KEYS");
  bool understood = true;
  const bool on = RemoteKeysFrom(setting, understood);
  if (!understood) {
    LogDegraded("keys-setting", std::string("QUORVANE_KEYS=") + setting + " is neither on nor off (" +
                                    kSettingWordsText + "): remote keys are off");
  }
  return on;
}

std::vector<std::string> SplitOnPlus(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    if (plus == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

KeyEmulator::KeyEmulator(platform::Keyboard& keyboard) : keyboard(keyboard), keyTable(MakeKeyTable()) {}

void KeyEmulator::SendKeyEvent(const std::string& key, bool press) {
  std::uint8_t virtualKey = 0;
  if (key.size() == 1) {
    auto c = static_cast<unsigned char>(key[0]);
    if (c >= 0x80) return;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // Only the key counts: the modifiers the character needs are not pressed.
    const int resolved = keyboard.ResolveCharacter(static_cast<char>(c));
    if (resolved < 0) return;
    virtualKey = static_cast<std::uint8_t>(resolved & 0xFF);
  } else {
    const auto entry = keyTable.find(key);
    if (entry == keyTable.end()) return;
    virtualKey = static_cast<std::uint8_t>(entry->second & 0xFF);
  }
  keyboard.InjectKey(virtualKey, press);
}

void KeyEmulator::HandleKeyMessage(const std::string& text, std::int32_t action) {
  if (!keyboard.IsAvailable()) {
    LogDegraded("keyboard", "a \"/key\" message arrived but no display can take keys ($DISPLAY): keys are not pressed");
    return;
  }
  if (text.size() >= 2 && text.find('+') != std::string::npos) {
    const std::vector<std::string> pieces = SplitOnPlus(text);
    if (action != 1) {
      for (const auto& piece : pieces) SendKeyEvent(piece, true);
    }
    if (action == 1 || action == 3) {
      for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) SendKeyEvent(*piece, false);
    }
    return;
  }
  SendKeyEvent(text, action != 1);
  if (action == 3) SendKeyEvent(text, false);
}
