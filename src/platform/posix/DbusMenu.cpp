/*
 * Turns the tray's menu entries into the answers of a one-level menu, with no state of its own.
 * ItemsOf gives each entry its identifier, and the resulting list is what the other functions look
 * things up in. Layouts, group requests and single properties all draw on PropertiesOf, so they
 * agree on what an item shows. Events go the other way, from an identifier back to a command.
 */
#include "platform/posix/DbusMenu.h"

#include <algorithm>

namespace platform::dbusmenu {
namespace {

bool Asked(const Names& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<Item> ItemsOf(const std::vector<MenuEntry>& entries) {
  std::vector<Item> items;
  items.reserve(entries.size());
  std::int32_t separators = 0;
  for (const MenuEntry& entry : entries) {
    const bool separator = entry.separator || entry.id == 0;
    // Separators are numbered in order from the base, so each has its own identifier: entries 5,
    // 0, 7 become 5, 65536, 7. An entry flagged as separator loses the identifier it had.
    items.push_back({separator ? kSeparatorIdBase + separators++ : static_cast<std::int32_t>(entry.id), entry});
    // Entries with identifier 0 get the flag as well, so later code needs to test only the flag.
    items.back().entry.separator = separator;
  }
  return items;
}

const Item* FindItem(const std::vector<Item>& items, std::int32_t id) {
  auto found = std::find_if(items.begin(), items.end(), [id](const Item& item) { return item.id == id; });
  // Points into the caller's vector, so it is valid only until that vector changes or goes.
  return found == items.end() ? nullptr : &*found;
}

Properties PropertiesOf(const Item* item, const Names& names) {
  Properties properties;
  // Every property passes this filter, so the branches below need not look at the names asked for.
  auto add = [&](const char* name, Value value) {
    if (Asked(names, name)) properties.push_back({name, std::move(value)});
  };
  if (item == nullptr) {
    add("children-display", std::string("submenu"));
  } else if (item->entry.separator) {
    add("type", std::string("separator"));
    add("visible", true);
  } else {
    const MenuEntry& e = item->entry;
    add("label", Label(e.text));
    add("enabled", e.enabled);
    add("visible", true);
    // Only a checked entry is a toggle, so an unchecked one shows no box, as on Windows.
    if (e.checked) {
      add("toggle-type", std::string("checkmark"));
      add("toggle-state", std::int32_t{1});
    }
  }
  return properties;
}

std::optional<Node> Layout(const std::vector<Item>& items, std::int32_t parent, std::int32_t depth,
                           const Names& names) {
  if (parent == kRootId) {
    Node root{kRootId, PropertiesOf(nullptr, names), {}};
    // The menu has one level, so any depth other than 0, including -1 for no limit, gives the same
    // children.
    if (depth != 0) {
      root.children.reserve(items.size());
      for (const Item& item : items) root.children.push_back({item.id, PropertiesOf(&item, names), {}});
    }
    return root;
  }
  const Item* item = FindItem(items, parent);
  if (item == nullptr) return std::nullopt;
  return Node{parent, PropertiesOf(item, names), {}};
}

std::vector<std::pair<std::int32_t, Properties>> GroupProperties(const std::vector<Item>& items,
                                                                 const std::vector<std::int32_t>& ids,
                                                                 const Names& names) {
  std::vector<std::pair<std::int32_t, Properties>> answer;
  for (std::int32_t id : ids) {
    const Item* item = FindItem(items, id);
    // The root is no item either, so null alone does not mean unknown. Without this check an
    // unknown identifier would be answered with the root's properties.
    if (item == nullptr && id != kRootId) continue;
    answer.emplace_back(id, PropertiesOf(item, names));
  }
  return answer;
}

std::optional<Value> PropertyOf(const std::vector<Item>& items, std::int32_t id, const std::string& name) {
  const Item* item = FindItem(items, id);
  if (item == nullptr) return std::nullopt;
  // Asking for a single name leaves at most one property. None is left for, say, the toggle-state
  // of an unchecked entry.
  Properties shown = PropertiesOf(item, Names{name});
  if (shown.empty()) return std::nullopt;
  return std::move(shown.front().value);
}

std::uint16_t CommandOf(std::int32_t id, const std::string& event) {
  // What passes lies between 1 and 65535, so the cast below loses nothing; a click on separator
  // 65536 gives 0.
  if (event != "clicked" || id <= kRootId || id >= kSeparatorIdBase) return 0;
  return static_cast<std::uint16_t>(id);
}

EventsAnswer Events(const std::vector<Item>& items, const std::vector<Event>& events) {
  EventsAnswer answer;
  for (const Event& event : events) {
    // The two checks are independent: a click on an entry that has since left the menu is reported
    // as unknown and still yields its command.
    if (event.id != kRootId && FindItem(items, event.id) == nullptr) answer.unknownIds.push_back(event.id);
    if (const std::uint16_t command = CommandOf(event.id, event.name)) answer.commands.push_back(command);
  }
  return answer;
}

std::string Label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    // Doubling makes the mark literal: save_as is sent as save__as.
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

}  // namespace platform::dbusmenu
