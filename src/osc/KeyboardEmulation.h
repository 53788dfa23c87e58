// "/key": the key emulator with its key table, splitting a chord, and the
// setting that turns remote keys on or off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {
class Keyboard;
}

// The pieces between the "+" signs, in order, empty pieces included.
std::vector<std::string> SplitOnPlus(const std::string& text);

// The named keys and their Windows virtual-key codes.
std::map<std::string, std::uint16_t> MakeKeyTable();

// Presses and releases keys on one keyboard for the texts of "/key". The
// table is filled by the constructor and only read afterwards; the caller
// keeps the key events of one text from interleaving with another's.
class KeyEmulator {
 public:
  explicit KeyEmulator(platform::Keyboard& keyboard);

  // Runs the key text with its action (1 release, 3 press and release, any
  // other press) on the keyboard.
  void HandleKeyMessage(const std::string& text, std::int32_t action);

 private:
  // Resolves one key and injects one key-down or key-up; nothing when the
  // key cannot be resolved.
  void SendKeyEvent(const std::string& key, bool press);

  platform::Keyboard& keyboard;
  const std::map<std::string, std::uint16_t> keyTable;
};

// Whether "/key" presses keys, from the value of QUORVANE_KEYS (null: not
// set). Unset, empty, "on", "1", "yes" and "true" turn keys on; "off", "0",
// "no" and "false" turn them off, in any case. Any other value also turns
// them off, the safe reading of a setting that was meant to say something,
// and sets `understood` to false.
bool RemoteKeysFrom(const char* setting, bool& understood);
// The same from the environment; a value that is not understood is logged
// once.
bool RemoteKeysFromEnvironment();
