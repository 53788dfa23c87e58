#include "platform/Keyboard.h"

#include <windows.h>

#include <span>

namespace platform {
namespace {

class SystemInputKeyboard final : public Keyboard {
 public:
  int ResolveCharacter(char character) override {
    const SHORT answer = ::VkKeyScanA(character);
    if (answer == -1) return -1;
    // The high byte names the modifiers the character needs; the caller presses none.
    return answer & 0xFF;
  }

  void InjectKeys(std::span<const KeyStroke> strokes) override {
    for (const KeyStroke& stroke : strokes) {
      if (stroke.virtualKey == 0) continue;
      ::keybd_event(stroke.virtualKey, 0, stroke.down ? 0 : KEYEVENTF_KEYUP, 0);
    }
  }
};

}  // namespace

Keyboard& SystemKeyboard() {
  static SystemInputKeyboard keyboard;
  return keyboard;
}

}  // namespace platform
