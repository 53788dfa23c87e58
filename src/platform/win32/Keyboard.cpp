#include "platform/Keyboard.h"

#include <windows.h>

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

  void InjectKey(std::uint8_t virtualKey, bool down) override {
    if (virtualKey == 0) return;
    ::keybd_event(virtualKey, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
  }
};

}  // namespace

Keyboard& SystemKeyboard() {
  static SystemInputKeyboard keyboard;
  return keyboard;
}

}  // namespace platform
