// A keyboard service that records what is injected and resolves characters
// as a US layout does: the key that types the character, with the modifiers
// it needs in the high byte (which the emulation must ignore).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/Keyboard.h"

struct KeyEvent {
  std::uint8_t virtualKey;
  bool down;
  bool operator==(const KeyEvent&) const = default;
};

class RecordingKeyboard : public platform::Keyboard {
 public:
  static constexpr int kShift = 0x100;

  int ResolveCharacter(char character) override {
    const auto c = static_cast<unsigned char>(character);
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z') return (c - 'A' + 'A') | kShift;
    if (c >= '0' && c <= '9') return c;
    switch (c) {
      case ' ':
        return 0x20;
      case '!':
        return '1' | kShift;
      case '+':
        return 0xBB | kShift;
      case '=':
        return 0xBB;
      default:
        return -1;
    }
  }

  void InjectKeys(std::span<const platform::KeyStroke> strokes) override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const platform::KeyStroke& stroke : strokes) events_.push_back({stroke.virtualKey, stroke.down});
    ++batches_;
  }

  bool IsAvailable() override { return available.load(); }
  std::atomic<bool> available{true};  // false: as without a display

  std::vector<KeyEvent> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // The calls that injected them.
  int Batches() {
    std::lock_guard<std::mutex> guard(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeyEvent> events_;
  int batches_ = 0;
};
