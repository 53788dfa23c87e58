// The tray's menu as a com.canonical.dbusmenu object on the session bus:
// reads the panel's calls, answers them through the protocol of DbusMenu.h
// and hands each chosen command to the window as WM_COMMAND.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Tray.h"
#include "platform/posix/DbusMenu.h"
#include "platform/posix/SessionBus.h"

namespace platform {

constexpr char kMenuPath[] = "/MenuBar";

class TrayMenu {
 public:
  void Configure(WindowHandle window, MenuProvider provider) {
    window_ = window;
    provider_ = provider;
  }
  // Puts the object on the bus; false when the bus refused it.
  bool Attach(sd_bus* bus, BusSlots& slots);
  // Notifies the panels that the layout changed, so an open menu follows.
  void Changed(sd_bus* bus);

 private:
  static int GetMenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                             sd_bus_error*);
  static int GetLayout(sd_bus_message* m, void* self, sd_bus_error* error);
  static int GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*);
  static int GetItemProperty(sd_bus_message* m, void* self, sd_bus_error* error);
  static int Event(sd_bus_message* m, void* self, sd_bus_error*);
  static int EventGroup(sd_bus_message* m, void* self, sd_bus_error*);
  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*);
  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*);
  static const sd_bus_vtable kTable[];

  std::vector<dbusmenu::Item> Items() const;
  // The entries as now, remembered as what the panels were last given.
  std::vector<dbusmenu::Item> ServedItems();
  // Before a menu opens: true (and LayoutUpdated) when the entries changed
  // since they were last given out, as the counts of what is connected do
  // without anything announcing each change.
  bool RefreshBeforeShowing(sd_bus* bus);
  // The shell decides what a command does and whether it is refused.
  void Run(const std::vector<std::uint16_t>& commands) const;

  WindowHandle window_ = nullptr;
  MenuProvider provider_ = nullptr;
  std::uint32_t revision_ = 1;
  std::string served_;  // what the panels were last given, as text
};

}  // namespace platform
