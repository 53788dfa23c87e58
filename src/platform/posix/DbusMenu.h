// The tray menu's com.canonical.dbusmenu protocol as answers to decoded
// calls: what each request of a panel gives back and which command a click
// means. Nothing here touches the bus (TrayMenu.cpp carries the calls), so
// everything a panel can send can be tried without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Tray.h"

namespace platform::dbusmenu {

constexpr std::int32_t kRootId = 0;
// Identifiers of separators, clear of every command identifier.
constexpr std::int32_t kSeparatorIdBase = 0x10000;

struct Item {
  std::int32_t id = 0;
  MenuEntry entry;  // `separator` set for every entry without an identifier
};

// dbusmenu identifiers are the command identifiers, so a click on a menu
// drawn from an older layout still means the entry the user saw.
std::vector<Item> ItemsOf(const std::vector<MenuEntry>& entries);

// The first item with this identifier, or null.
const Item* FindItem(const std::vector<Item>& items, std::int32_t id);

using Value = std::variant<bool, std::int32_t, std::string>;

struct Property {
  std::string name;
  Value value;
  bool operator==(const Property&) const = default;
};
using Properties = std::vector<Property>;

// The property names a panel asks for; an empty list asks for all.
using Names = std::vector<std::string>;

// The properties of an item, or of the root for null, as far as asked for.
Properties PropertiesOf(const Item* item, const Names& names);

struct Node {
  std::int32_t id = kRootId;
  Properties properties;
  std::vector<Node> children;
};

// GetLayout: the root with its items (depth other than 0) or one item
// alone. Nothing for a parent no item has.
std::optional<Node> Layout(const std::vector<Item>& items, std::int32_t parent, std::int32_t depth, const Names& names);

// GetGroupProperties: each identifier asked for that is the root or an item,
// in the order asked, with its properties.
std::vector<std::pair<std::int32_t, Properties>> GroupProperties(const std::vector<Item>& items,
                                                                 const std::vector<std::int32_t>& ids,
                                                                 const Names& names);

// GetProperty: the value the layout shows for it; nothing for an identifier
// no item has or a property the item does not show.
std::optional<Value> PropertyOf(const std::vector<Item>& items, std::int32_t id, const std::string& name);

// The command an event on an entry means, or 0: only a click on an entry
// that is not a separator. Whether the command is refused is the shell's
// matter.
std::uint16_t CommandOf(std::int32_t id, const std::string& event);

struct Event {
  std::int32_t id = 0;
  std::string name;
};

struct EventsAnswer {
  std::vector<std::int32_t> unknownIds;  // the reply: identifiers neither the root nor an item
  std::vector<std::uint16_t> commands;   // what the events mean, in order
};

// EventGroup.
EventsAnswer Events(const std::vector<Item>& items, const std::vector<Event>& events);

// dbusmenu takes '_' as the mnemonic mark; a label shows the text as it is.
std::string Label(const std::string& text);

}  // namespace platform::dbusmenu
