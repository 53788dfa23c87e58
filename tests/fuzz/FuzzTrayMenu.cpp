// The tray menu's dbusmenu answers on whatever a panel on the session bus
// might call them with: a menu made from the input (the shell's entries, or
// others), then calls, each with identifiers, event names and property names
// as they arrive decoded from the bus. Every answer must hold to the
// protocol: properties only of the kinds asked for and of their types, a
// label that shows the text, the three ways of reading a property agreeing,
// unknown identifiers reported exactly, and a command only for a click on an
// entry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/posix/DbusMenu.h"

namespace {

namespace dbusmenu = platform::dbusmenu;

// Enough for a panel's round of calls on opening a menu and clicking in it;
// longer runs only slow the fuzzer down.
constexpr int kCallsPerInput = 8;

// Names panels ask for, and names no entry has.
const char* const kPropertyNames[] = {"label",        "enabled",          "visible",   "type",     "toggle-type",
                                      "toggle-state", "children-display", "icon-name", "shortcut", "disposition"};
const char* const kEventNames[] = {"clicked", "hovered", "opened", "closed", "Clicked"};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::int32_t Int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return static_cast<std::int32_t>(value);
  }
  std::string Text() {
    const std::size_t length = std::min<std::size_t>(Byte() % 32, size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), length);
    at_ += length;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::vector<platform::MenuEntry> ReadMenu(Input& in) {
  std::vector<platform::MenuEntry> entries;
  const int count = in.Byte() % 12;
  for (int i = 0; i < count; ++i) {
    platform::MenuEntry entry;
    entry.id = static_cast<std::uint16_t>((in.Byte() << 8) | in.Byte());
    const std::uint8_t flags = in.Byte();
    entry.separator = flags & 1;
    entry.checked = flags & 2;
    entry.enabled = !(flags & 4);
    entry.isDefault = flags & 8;
    entry.text = in.Text();
    entries.push_back(entry);
  }
  return entries;
}

// Mostly identifiers the menu has, so that the calls reach its entries.
std::int32_t ReadId(Input& in, const std::vector<dbusmenu::Item>& items) {
  const std::uint8_t how = in.Byte();
  if (how % 4 == 0) return in.Int32();
  if (how % 4 == 1 || items.empty()) return dbusmenu::kRootId;
  return items[in.Byte() % items.size()].id;
}

std::string ReadName(Input& in, const char* const* known, std::size_t count) {
  const std::uint8_t how = in.Byte();
  if (how < 200) return known[how % count];
  return in.Text();
}

dbusmenu::Names ReadNames(Input& in) {
  dbusmenu::Names names;
  const int count = in.Byte() % 6;
  for (int i = 0; i < count; ++i) names.push_back(ReadName(in, kPropertyNames, std::size(kPropertyNames)));
  return names;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

bool Asked(const dbusmenu::Names& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The text a panel shows for a label: '_' marks a mnemonic, "__" is '_'.
std::optional<std::string> Shown(const std::string& label) {
  std::string text;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 >= label.size() || label[i + 1] != '_') return std::nullopt;  // a mnemonic the shell never asked for
      ++i;
    }
    text += label[i];
  }
  return text;
}

// The properties of one node: what a panel may learn about it.
void CheckProperties(const dbusmenu::Properties& properties, const dbusmenu::Item* item, const dbusmenu::Names& names) {
  std::set<std::string> seen;
  for (const dbusmenu::Property& p : properties) {
    Check(seen.insert(p.name).second);
    Check(Asked(names, p.name));
    if (p.name == "enabled" || p.name == "visible") {
      Check(std::holds_alternative<bool>(p.value));
    } else if (p.name == "toggle-state") {
      Check(std::holds_alternative<std::int32_t>(p.value));
    } else {
      Check(std::holds_alternative<std::string>(p.value));
    }
  }
  auto has = [&](const char* name) { return seen.count(name) == 1; };
  if (item == nullptr) {
    Check(seen.size() <= 1 && has("children-display") == Asked(names, "children-display"));
    return;
  }
  const platform::MenuEntry& e = item->entry;
  Check(!has("children-display"));
  if (e.separator) {
    Check(!has("label") && !has("toggle-type") && !has("toggle-state"));
    Check(has("type") == Asked(names, "type"));
  } else {
    Check(!has("type"));
    Check(has("label") == Asked(names, "label"));
    Check(has("toggle-type") == (e.checked && Asked(names, "toggle-type")));
  }
  for (const dbusmenu::Property& p : properties) {
    if (p.name == "label") Check(Shown(std::get<std::string>(p.value)) == e.text);
    if (p.name == "enabled") Check(std::get<bool>(p.value) == e.enabled);
  }
}

std::size_t CountId(const std::vector<dbusmenu::Item>& items, std::int32_t id) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [id](const dbusmenu::Item& item) { return item.id == id; }));
}

void CheckItems(const std::vector<platform::MenuEntry>& entries, const std::vector<dbusmenu::Item>& items) {
  Check(items.size() == entries.size());
  std::set<std::int32_t> separators;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool separator = entries[i].separator || entries[i].id == 0;
    Check(items[i].entry.separator == separator);
    if (separator) {
      Check(items[i].id >= dbusmenu::kSeparatorIdBase && separators.insert(items[i].id).second);
    } else {
      Check(items[i].id == entries[i].id);
    }
  }
}

void GetLayout(Input& in, const std::vector<dbusmenu::Item>& items) {
  const std::int32_t parent = ReadId(in, items);
  const std::int32_t depth = in.Byte() % 3 == 0 ? 0 : (in.Byte() % 2 ? -1 : in.Int32());
  const dbusmenu::Names names = ReadNames(in);
  const auto layout = dbusmenu::Layout(items, parent, depth, names);
  if (parent != dbusmenu::kRootId) {
    const dbusmenu::Item* item = dbusmenu::FindItem(items, parent);
    Check(layout.has_value() == (item != nullptr));
    if (!layout) return;
    Check(layout->id == parent && layout->children.empty());
    CheckProperties(layout->properties, item, names);
    return;
  }
  Check(layout.has_value() && layout->id == dbusmenu::kRootId);
  CheckProperties(layout->properties, nullptr, names);
  Check(layout->children.size() == (depth == 0 ? 0 : items.size()));
  for (std::size_t i = 0; i < layout->children.size(); ++i) {
    const dbusmenu::Node& child = layout->children[i];
    Check(child.id == items[i].id && child.children.empty());
    CheckProperties(child.properties, &items[i], names);
    // The panels that read the layout and those that ask per entry see the same.
    if (CountId(items, child.id) == 1) {
      const auto group = dbusmenu::GroupProperties(items, {child.id}, names);
      Check(group.size() == 1 && group[0].second == child.properties);
    }
  }
}

void GetGroupProperties(Input& in, const std::vector<dbusmenu::Item>& items) {
  std::vector<std::int32_t> ids;
  const int count = in.Byte() % 9;
  for (int i = 0; i < count; ++i) ids.push_back(ReadId(in, items));
  const dbusmenu::Names names = ReadNames(in);
  const auto group = dbusmenu::GroupProperties(items, ids, names);
  std::size_t next = 0;
  for (std::int32_t id : ids) {
    const dbusmenu::Item* item = dbusmenu::FindItem(items, id);
    if (item == nullptr && id != dbusmenu::kRootId) continue;
    Check(next < group.size() && group[next].first == id);
    CheckProperties(group[next].second, item, names);
    ++next;
  }
  Check(next == group.size());
}

void GetProperty(Input& in, const std::vector<dbusmenu::Item>& items) {
  const std::int32_t id = ReadId(in, items);
  const std::string name = ReadName(in, kPropertyNames, std::size(kPropertyNames));
  const auto value = dbusmenu::PropertyOf(items, id, name);
  const dbusmenu::Item* item = dbusmenu::FindItem(items, id);
  if (item == nullptr) {
    Check(!value);  // the root as well: it answers only through the layout
    return;
  }
  const auto group = dbusmenu::GroupProperties(items, {id}, {name});
  Check(group.size() == 1);
  const dbusmenu::Properties& shown = group[0].second;
  Check(value.has_value() == !shown.empty());
  if (value) Check(shown.size() == 1 && shown[0].name == name && shown[0].value == *value);
}

bool IsCommand(std::int32_t id, const std::string& event) {
  return event == "clicked" && id > 0 && id < dbusmenu::kSeparatorIdBase;
}

void Event(Input& in, const std::vector<dbusmenu::Item>& items) {
  const std::int32_t id = ReadId(in, items);
  const std::string event = ReadName(in, kEventNames, std::size(kEventNames));
  const std::uint16_t command = dbusmenu::CommandOf(id, event);
  Check(IsCommand(id, event) ? command == id : command == 0);
}

void EventGroup(Input& in, const std::vector<dbusmenu::Item>& items) {
  std::vector<dbusmenu::Event> events;
  const int count = in.Byte() % 8;
  for (int i = 0; i < count; ++i) {
    const std::int32_t id = ReadId(in, items);
    events.push_back({id, ReadName(in, kEventNames, std::size(kEventNames))});
  }
  const dbusmenu::EventsAnswer answer = dbusmenu::Events(items, events);
  std::vector<std::int32_t> unknown;
  std::vector<std::uint16_t> commands;
  for (const dbusmenu::Event& event : events) {
    if (event.id != dbusmenu::kRootId && CountId(items, event.id) == 0) unknown.push_back(event.id);
    if (IsCommand(event.id, event.name)) commands.push_back(static_cast<std::uint16_t>(event.id));
  }
  Check(answer.unknownIds == unknown && answer.commands == commands);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::vector<platform::MenuEntry> entries = ReadMenu(in);
  const std::vector<dbusmenu::Item> items = dbusmenu::ItemsOf(entries);
  CheckItems(entries, items);
  for (int calls = 0; !in.empty() && calls < kCallsPerInput; ++calls) {
    switch (in.Byte() % 5) {
      case 0:
        GetLayout(in, items);
        break;
      case 1:
        GetGroupProperties(in, items);
        break;
      case 2:
        GetProperty(in, items);
        break;
      case 3:
        Event(in, items);
        break;
      default:
        EventGroup(in, items);
        break;
    }
  }
  return 0;
}
