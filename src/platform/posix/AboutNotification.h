// The About box on Linux desktops: an org.freedesktop.Notifications
// notification with the icon and an OK action. It counts as open until the
// server says it closed, OK is pressed, the server goes or the bus does.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "platform/posix/SessionBus.h"

namespace platform {

class AboutNotification {
 public:
  // Listens on the bus for what the notification server reports.
  bool Attach(sd_bus* bus, BusSlots& slots);
  // `closed` runs once the box is closed; at once when it cannot be shown
  // or one is open already.
  void Show(const std::string& appName, const char* caption, const std::string& text, void (*closed)());
  // The bus is going: the box goes with it.
  void Detach();

 private:
  static int OnNotified(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnNotificationClosed(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnActionInvoked(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  void Finish();

  sd_bus* bus_ = nullptr;
  void (*closed_)() = nullptr;  // set while the box is open
  std::uint32_t id_ = 0;        // 0 until the server has answered
};

}  // namespace platform
