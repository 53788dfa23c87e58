#include "platform/posix/TrayMenu.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

namespace platform {
namespace {

constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Picks the D-Bus type from the variant's exact alternative: true goes out as "b", a 32-bit
// integer as "i". Whatever else the variant holds takes the last branch, so it must offer c_str()
// or this stops compiling.
void WriteVariant(BusWriter& w, const dbusmenu::Value& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.Open('v', "b").Bool(v).Close();
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          w.Open('v', "i").Int(v).Close();
        } else {
          w.Open('v', "s").String(v.c_str()).Close();
        }
      },
      value);
}

void WriteProperties(BusWriter& w, const dbusmenu::Properties& properties) {
  w.Open('a', "{sv}");
  for (const dbusmenu::Property& property : properties) {
    w.Open('e', "sv").String(property.name.c_str());
    WriteVariant(w, property.value);
    w.Close();
  }
  w.Close();
}

// One node of a layout: (ia{sv}av).
void WriteNode(BusWriter& w, const dbusmenu::Node& node) {
  w.Open('r', "ia{sv}av").Int(node.id);
  WriteProperties(w, node.properties);
  // A D-Bus signature cannot refer to itself, so each child travels inside a variant that names
  // the node type again. A root with one leaf becomes (id, {...}, [variant (id, {...}, [])]), and
  // the recursion goes as deep as the menu nests.
  w.Open('a', "v");
  for (const dbusmenu::Node& child : node.children) {
    w.Open('v', "(ia{sv}av)");
    WriteNode(w, child);
    w.Close();
  }
  w.Close().Close();
}

}  // namespace

// The signatures here must match what the handlers read and write, in the same order. Offset 0 on
// the properties passes the userdata pointer on unchanged.
const sd_bus_vtable TrayMenu::kTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", GetItemProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", Event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

bool TrayMenu::Attach(sd_bus* bus, BusSlots& slots) {
  // The bus holds on to the bare pointer, so this object must stay at its address for as long as
  // the registration lasts.
  return slots.Keep(sd_bus_add_object_vtable(bus, slots.Next(), kMenuPath, kMenuInterface, kTable, this));
}

void TrayMenu::Changed(sd_bus* bus) {
  // Raised before the signal, so a GetLayout that follows reports at least the number announced:
  // the first change sends 2. The final 0 names the root, meaning the whole layout is to be
  // fetched again.
  ++revision_;
  sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
}

std::vector<dbusmenu::Item> TrayMenu::Items() const {
  // Before Configure has set a provider, the menu is treated as having no entries.
  return dbusmenu::ItemsOf(provider_ ? provider_() : std::vector<MenuEntry>{});
}

namespace {

std::string ItemsText(const std::vector<dbusmenu::Item>& items) {
  std::string text;
  for (const dbusmenu::Item& item : items) {
    const MenuEntry& e = item.entry;
    text += std::to_string(item.id) + (e.separator ? "-" : "") + (e.checked ? "c" : "") + (e.enabled ? "e" : "") +
            (e.isDefault ? "d" : "") + ":" + e.text + "\n";
  }
  return text;
}

}  // namespace

std::vector<dbusmenu::Item> TrayMenu::ServedItems() {
  std::vector<dbusmenu::Item> items = Items();
  served_ = ItemsText(items);
  return items;
}

bool TrayMenu::RefreshBeforeShowing(sd_bus* bus) {
  if (ItemsText(Items()) == served_) return false;
  Changed(bus);
  return true;
}

void TrayMenu::Run(const std::vector<std::uint16_t>& commands) const {
  for (std::uint16_t command : commands) SendWindowMessage(window_, WM_COMMAND, command, 0);
}

int TrayMenu::GetMenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                              sd_bus_error*) {
  BusWriter w(reply);
  const std::string name = property;
  if (name == "Version") {
    w.Unsigned(3);
  } else if (name == "TextDirection") {
    w.String("ltr");
  } else if (name == "Status") {
    w.String("normal");
  } else {
    // Reached only for IconThemePath, the one other property in the table; it is an array of
    // strings, here empty. Another property needs its own branch, or it is answered with the wrong
    // type.
    w.Open('a', "s").Close();
  }
  return w.result();
}

int TrayMenu::GetLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* menu = static_cast<TrayMenu*>(self);
  std::int32_t parent = 0, depth = 0;
  dbusmenu::Names names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0 || (r = ReadStrings(m, names)) < 0) return r;
  const auto layout = dbusmenu::Layout(menu->ServedItems(), parent, depth, names);
  if (!layout) return sd_bus_error_set(error, "com.canonical.dbusmenu.UnknownId", "no such menu entry");
  return SendReply(m, [&](BusWriter& w) {
    w.Unsigned(menu->revision_);
    WriteNode(w, *layout);
  });
}

int TrayMenu::GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<TrayMenu*>(self);
  const void* data = nullptr;
  std::size_t size = 0;
  dbusmenu::Names names;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0 || (r = ReadStrings(m, names)) < 0) return r;
  std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  const auto group = dbusmenu::GroupProperties(menu->ServedItems(), ids, names);
  return SendReply(m, [&](BusWriter& w) {
    w.Open('a', "(ia{sv})");
    for (const auto& [id, properties] : group) {
      w.Open('r', "ia{sv}").Int(id);
      WriteProperties(w, properties);
      w.Close();
    }
    w.Close();
  });
}

int TrayMenu::GetItemProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* property = nullptr;
  const int r = sd_bus_message_read(m, "is", &id, &property);
  if (r < 0) return r;
  const auto value = dbusmenu::PropertyOf(static_cast<TrayMenu*>(self)->Items(), id, property);
  if (!value) return sd_bus_error_set(error, "com.canonical.dbusmenu.UnknownProperty", "no such property");
  return SendReply(m, [&](BusWriter& w) { WriteVariant(w, *value); });
}

int TrayMenu::Event(sd_bus_message* m, void* self, sd_bus_error*) {
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  const std::uint16_t command = dbusmenu::CommandOf(id, event);
  // Answered first: the command may take the item off the bus (Exit).
  r = sd_bus_reply_method_return(m, "");
  // Command 0 means the event calls for nothing to be run.
  if (command != 0) static_cast<TrayMenu*>(self)->Run({command});
  return r;
}

int TrayMenu::EventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<TrayMenu*>(self);
  std::vector<dbusmenu::Event> events;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Yields a positive number for each struct entered, 0 at the end of the array and a negative one
  // on error, which the check after the loop tells apart.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    events.push_back({id, event});
    // The event's data and timestamp are unused but must be skipped, since a container can only be
    // left once it is read to its end.
    if ((r = sd_bus_message_skip(m, "vu")) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  const dbusmenu::EventsAnswer answer = dbusmenu::Events(menu->Items(), events);
  r = SendReply(m, [&](BusWriter& w) { w.Ints(answer.unknownIds); });
  // Runs after the reply for the same reason as in Event, and only once the whole group has been
  // read, so a malformed message triggers no command.
  menu->Run(answer.commands);
  return r;
}

// The shell announces what it changes (the USB switch, the devices); the
// message counts change without a word, so a menu about to open is checked.
int TrayMenu::AboutToShow(sd_bus_message* m, void* self, sd_bus_error*) {
  const bool changed = static_cast<TrayMenu*>(self)->RefreshBeforeShowing(sd_bus_message_get_bus(m));
  return sd_bus_reply_method_return(m, "b", changed);
}

int TrayMenu::AboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  const bool changed = static_cast<TrayMenu*>(self)->RefreshBeforeShowing(sd_bus_message_get_bus(m));
  return SendReply(m, [changed](BusWriter& w) {
    w.Open('a', "i");
    if (changed) w.Int(0);
    w.Close().Open('a', "i").Close();
  });
}

}  // namespace platform
