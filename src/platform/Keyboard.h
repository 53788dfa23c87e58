// Injected keyboard input, in Windows virtual-key codes, the common currency
// of the key emulation on every platform.
#pragma once

#include <cstdint>

namespace platform {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // The virtual-key code of the key that produces the character on the
  // current layout, whatever modifiers it also needs; -1 when no key does.
  virtual int ResolveCharacter(char character) = 0;
  // One key-down or key-up of a virtual-key code; a code without a key does
  // nothing.
  virtual void InjectKey(std::uint8_t virtualKey, bool down) = 0;
  // False when keys cannot be injected at all (no display on Linux).
  virtual bool IsAvailable() { return true; }
};

// The keyboard of the user's desktop (XTest on $DISPLAY on Linux). Without a
// display both operations do nothing. Safe to use from any thread.
Keyboard& SystemKeyboard();

}  // namespace platform
