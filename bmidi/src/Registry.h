// The bus's port registry: a small text file that outlives every process, so
// a port added by one process is found by the next. A port's index is its
// position in the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bmidi {

struct PortEntry {
  std::string id;
  std::string displayName;
  std::string description;
};

using PortList = std::vector<PortEntry>;

// Runs `use` on the registry under a file lock that other processes honour:
// shared when `use` only reads, exclusive when it may change the list. When
// `use` returns true the changed list replaces the file atomically. False when
// the registry cannot be opened, locked or written.
bool ReadRegistry(const std::function<void(const PortList&)>& use);
bool ChangeRegistry(const std::function<bool(PortList&)>& change);

// The directory that holds the registry: $XDG_STATE_HOME/bmidi, or
// ~/.local/state/bmidi when that is unset or not absolute.
std::string RegistryDirectory();

// Position of the entry with this identifier and display name, or -1.
std::int32_t FindPort(const PortList& ports, const std::string& id, const std::string& displayName);

// A text that fits into one field of the registry file.
bool IsValidField(const char* text);

}  // namespace bmidi
