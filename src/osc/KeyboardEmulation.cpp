#include "osc/KeyboardEmulation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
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
  // F1 is 112 and the codes run on without a gap, so F20 is 131.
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
    // Text such as "A+" yields "A" and an empty piece, which later matches no key and is skipped.
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

namespace {

std::size_t LongestName(const std::map<std::string, std::uint16_t>& table) {
  std::size_t longest = 1;  // a character
  for (const auto& [name, code] : table) longest = std::max(longest, name.size());
  return longest;
}

}  // namespace

KeyEmulator::KeyEmulator(platform::Keyboard& keyboard)
    : keyboard(keyboard), keyTable(MakeKeyTable()), longestName(LongestName(keyTable)) {
  strokes.reserve(2 * kMaxChordKeys + held.size());
}

KeyChord KeyEmulator::Read(const std::string& text, std::int32_t action) const {
  KeyChord chord;
  chord.action = action;
  // A piece longer than every name is no key; keeping it empty keeps what
  // waits in the queue small.
  const auto key = [&](std::string::size_type start, std::string::size_type end) {
    return end - start <= longestName ? text.substr(start, end - start) : std::string();
  };
  if (text.size() < 2 || text.find('+') == std::string::npos) {
    chord.keys.push_back(key(0, text.size()));
    return chord;
  }
  chord.combination = true;
  std::string::size_type start = 0;
  for (;;) {
    if (chord.keys.size() == kMaxChordKeys) {
      chord.dropped = 1 + static_cast<std::uint64_t>(
                              std::count(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '+'));
      return chord;
    }
    const auto plus = text.find('+', start);
    chord.keys.push_back(key(start, plus == std::string::npos ? text.size() : plus));
    if (plus == std::string::npos) return chord;
    start = plus + 1;
  }
}

void KeyEmulator::AddKeyEvent(const std::string& key, bool press) {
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
  strokes.push_back({virtualKey, press});
  held.set(virtualKey, press);
}

void KeyEmulator::AddReleasesOfHeld() {
  for (std::size_t key = 0; key < held.size(); ++key) {
    if (held.test(key)) strokes.push_back({static_cast<std::uint8_t>(key), false});
  }
  held.reset();
}

void KeyEmulator::Press(const KeyChord& chord) {
  if (!keyboard.IsAvailable()) {
    LogDegraded("keyboard", "a \"/key\" message arrived but no display can take keys ($DISPLAY): keys are not pressed");
    return;
  }
  strokes.clear();
  if (chord.combination) {
    if (chord.action != 1) {
      for (const auto& piece : chord.keys) AddKeyEvent(piece, true);
    }
    if (chord.action == 1 || chord.action == 3) {
      for (auto piece = chord.keys.rbegin(); piece != chord.keys.rend(); ++piece) AddKeyEvent(*piece, false);
    }
  } else if (!chord.keys.empty()) {
    AddKeyEvent(chord.keys.front(), chord.action != 1);
    if (chord.action == 3) AddKeyEvent(chord.keys.front(), false);
  }
  if (chord.releaseHeldAfter) AddReleasesOfHeld();
  if (!strokes.empty()) keyboard.InjectKeys(strokes);
}

void KeyEmulator::ReleaseHeld() {
  if (held.none() || !keyboard.IsAvailable()) return;
  strokes.clear();
  AddReleasesOfHeld();
  keyboard.InjectKeys(strokes);
}

KeyWorker::KeyWorker(platform::Keyboard& keyboard, bool on, platform::ThreadStarter startThread)
    : emulator(keyboard), keyboard(keyboard), worker(startThread) {
  if (!on) return;
  started = worker.Start([this] { Run(); });
  if (!started) LogDegraded("key-thread", "no thread could be started for remote keys: keys are not pressed");
}

KeyWorker::~KeyWorker() {
  worker.Stop();
  worker.Join();
}

void KeyWorker::Run() {
  // Opens the display here, on this thread and before the first key arrives.
  keyboard.IsAvailable();
  auto lock = worker.Lock();
  while (worker.Wait(lock, [this] { return !queue.empty(); })) {
    const KeyChord chord = std::move(queue.front());
    queue.pop_front();
    busy = true;
    lock.unlock();
    emulator.Press(chord);
    lock.lock();
    busy = false;
    worker.Wake();
  }
  lock.unlock();
  // A key left down by a remote app would stay down after the bridge is gone.
  emulator.ReleaseHeld();
}

void KeyWorker::Hand(const std::string& text, std::int32_t action) {
  KeyChord chord = emulator.Read(text, action);
  droppedKeys.fetch_add(chord.dropped, std::memory_order_relaxed);
  {
    auto lock = worker.Lock();
    if (started && queue.size() < kMaxQueuedKeyMessages) {
      queue.push_back(std::move(chord));
      lock.unlock();
      worker.Wake();
      return;
    }
    // A dropped release would leave its keys down for good: the message
    // before it lets go of every key held once it is done.
    if (!queue.empty() && (action == 1 || action == 3)) queue.back().releaseHeldAfter = true;
  }
  droppedMessages.fetch_add(1, std::memory_order_relaxed);
  if (started) {
    LogDegraded("key-queue", "\"/key\" messages come faster than the keyboard takes them: some are dropped");
  }
}

KeyWorker::Dropped KeyWorker::DroppedCounts() const {
  return {droppedKeys.load(std::memory_order_relaxed), droppedMessages.load(std::memory_order_relaxed)};
}

bool KeyWorker::WaitUntilIdle(std::chrono::milliseconds limit) {
  auto lock = worker.Lock();
  return worker.WaitFor(lock, limit, [this] { return queue.empty() && !busy; });
}
