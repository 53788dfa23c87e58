// Injected keyboard input, in Windows virtual-key codes, the common currency
// of the key emulation on every platform.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

struct KeyStroke {
  std::uint8_t virtualKey = 0;
  bool down = false;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // The virtual-key code of the key that produces the character on the
  // current layout, whatever modifiers it also needs; -1 when no key does.
  virtual int ResolveCharacter(char character) = 0;
  // Key-downs and key-ups of virtual-key codes, in order, handed to the
  // system together (on X one flush for all); a code without a key is
  // skipped.
  virtual void InjectKeys(std::span<const KeyStroke> strokes) = 0;
  // False when keys cannot be injected at all (no display on Linux).
  virtual bool IsAvailable() { return true; }
};

// The keyboard of the user's desktop (XTest on $DISPLAY on Linux), used by
// one thread at a time, the key emulation's own; on Linux the display is
// opened once, on that thread's first use. Without a display every
// operation does nothing.
Keyboard& SystemKeyboard();

}  // namespace platform
