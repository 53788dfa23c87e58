// The free functions behind "/key": the key table, splitting a chord and
// injecting one key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class OSCManager;

// The pieces between the "+" signs, in order, empty pieces included.
std::vector<std::string> SplitOnPlus(const std::string& text);

// Resolves one key and injects one key-down or key-up; nothing when the key
// cannot be resolved.
void SendKeyEvent(OSCManager& manager, const std::string& key, bool press);

// The named keys and their Windows virtual-key codes.
std::map<std::string, std::uint16_t> MakeKeyTable();

// Whether "/key" presses keys, from the value of QUORVANE_KEYS (null: not
// set). Unset, empty, "on", "1", "yes" and "true" turn keys on; "off", "0",
// "no" and "false" turn them off, in any case. Any other value also turns
// them off, the safe reading of a setting that was meant to say something,
// and sets `understood` to false.
bool RemoteKeysFrom(const char* setting, bool& understood);
// The same from the environment; a value that is not understood is told once.
bool RemoteKeysFromEnvironment();
