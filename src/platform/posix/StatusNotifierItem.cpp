// The tray on Linux desktops: a StatusNotifierItem on the session bus, with
// its menu (TrayMenu.cpp) and the About box (AboutNotification.cpp) on the
// same connection. The connection is a source of the window thread's loop,
// so every call from the desktop is answered on the window thread.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "platform/Tray.h"
#include "platform/posix/AboutNotification.h"
#include "platform/posix/LoopSource.h"
#include "platform/posix/SessionBus.h"
#include "platform/posix/TrayIconPixels.h"
#include "platform/posix/TrayMenu.h"
#include "platform/posix/TrayReport.h"

namespace platform {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kIconName[] = "quorvane-bridge";
// Bus messages handled in one go before the window thread looks at its queue.
constexpr int kBusMessagesPerDispatch = 64;

// Milliseconds from now until an sd-bus deadline, which is on CLOCK_MONOTONIC
// like the platform's monotonic clock.
int MillisecondsUntil(std::uint64_t deadlineUs) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(MonotonicClock::now().time_since_epoch());
  const std::int64_t left = static_cast<std::int64_t>(deadlineUs) - now.count();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

class TrayItem : public LoopSource {
 public:
  bool Start(WindowHandle window, const TrayIconSettings& settings);
  void Stop();
  void MenuChanged();
  void ShowAbout(const char* caption, const std::string& text, void (*closed)()) {
    about_.Show(tip_, caption, text, closed);
  }
  void Report(TrayReport what, const std::string& detail) const {
    if (report_) report_(what, detail);
  }

  void Prepare(pollfd& fd, int& timeoutMs) override;
  void Dispatch(short revents) override;

 private:
  static int GetItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                             sd_bus_error*);
  static int Activate(sd_bus_message* m, void* self, sd_bus_error*);
  static int IgnoreClick(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnRegistered(sd_bus_message* m, void* self, sd_bus_error*);
  static const sd_bus_vtable kItemTable[];

  void Register();
  void ReportFromLoop(const std::string& why);
  void Close();

  Bus bus_;
  BusSlots slots_;
  TrayMenu menu_;
  AboutNotification about_;
  WindowHandle window_ = nullptr;
  std::string tip_;
  std::uint32_t callbackMessage_ = 0;
  std::uint32_t iconId_ = 0;
  TrayReporter report_ = nullptr;
  std::string busName_;
  std::string noDesktop_;  // why there is no bus connection
  bool dispatching_ = false;
  bool closeWhenDispatched_ = false;
};

TrayItem gTray;

const sd_bus_vtable TrayItem::kItemTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", IgnoreClick, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", IgnoreClick, 0),
    SD_BUS_METHOD("Scroll", "is", "", IgnoreClick, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

bool TrayItem::Start(WindowHandle window, const TrayIconSettings& settings) {
  if (bus_) return true;
  window_ = window;
  tip_ = settings.tip ? settings.tip : "";
  callbackMessage_ = settings.callbackMessage;
  iconId_ = settings.iconId;
  report_ = settings.report;
  menu_.Configure(window, settings.menu);

  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    ReportFromLoop("sd_bus_open_user: " + BusErrorText(r));
    return false;
  }
  bus_.reset(bus);
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(iconId_);

  // Nothing here waits for the bus. The bus handles requests in the order
  // sent: the name is ours when the watcher learns of it, and the watcher's
  // match is in place before the first registration, so a panel that starts
  // in between is not missed.
  const std::string watcherMatch = OwnerChangedMatch(kWatcherName);
  const bool ok =
      slots_.Keep(sd_bus_add_object_vtable(bus, slots_.Next(), kItemPath, kItemInterface, kItemTable, this)) &&
      menu_.Attach(bus, slots_) &&
      slots_.Keep(sd_bus_request_name_async(bus, slots_.Next(), busName_.c_str(), 0, nullptr, nullptr)) &&
      slots_.Keep(
          sd_bus_add_match_async(bus, slots_.Next(), watcherMatch.c_str(), OnWatcherOwnerChanged, nullptr, this)) &&
      about_.Attach(bus, slots_);
  if (!ok) {
    Close();
    ReportFromLoop("the session bus refused the item");
    return false;
  }
  AddLoopSource(*this);
  Register();
  return true;
}

void TrayItem::Register() {
  sd_bus_call_method_async(bus_.get(), nullptr, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           OnRegistered, this, "s", busName_.c_str());
}

int TrayItem::OnRegistered(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (error != nullptr) {
    tray->Report(TrayReport::NoHost, error->message ? error->message : "");
  } else {
    tray->Report(TrayReport::Shown, "");
  }
  return 0;
}

int TrayItem::OnWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // A panel that started late or restarted: its watcher knows nothing of us.
  if (newOwner != nullptr && newOwner[0] != '\0') static_cast<TrayItem*>(self)->Register();
  return 0;
}

// The icon is added while the window is made, before the bridge knows it
// can run at all; a bridge that then fails to start says only that.
void TrayItem::ReportFromLoop(const std::string& why) {
  noDesktop_ = why.empty() ? "unknown" : why;
  AddLoopSource(*this);
}

void TrayItem::Prepare(pollfd& fd, int& timeoutMs) {
  fd = {-1, 0, 0};
  timeoutMs = -1;
  if (!bus_) {
    timeoutMs = 0;  // only here to report that there is no desktop
    return;
  }
  fd.fd = sd_bus_get_fd(bus_.get());
  const int events = sd_bus_get_events(bus_.get());
  fd.events = static_cast<short>(events < 0 ? POLLIN : events);
  std::uint64_t deadline = UINT64_MAX;
  if (sd_bus_get_timeout(bus_.get(), &deadline) >= 0 && deadline != UINT64_MAX) timeoutMs = MillisecondsUntil(deadline);
}

void TrayItem::Dispatch(short) {
  if (!bus_) {
    RemoveLoopSource(*this);
    Report(TrayReport::NoDesktop, noDesktop_);
    noDesktop_.clear();
    return;
  }
  dispatching_ = true;
  int r = 0;
  for (int i = 0; i < kBusMessagesPerDispatch; ++i) {
    r = sd_bus_process(bus_.get(), nullptr);
    if (r <= 0 || closeWhenDispatched_) break;
  }
  dispatching_ = false;
  if (r < 0 && !closeWhenDispatched_) {
    Report(TrayReport::Lost, "sd_bus_process: " + BusErrorText(r));
    closeWhenDispatched_ = true;
  }
  if (closeWhenDispatched_) Close();
}

void TrayItem::Stop() {
  if (dispatching_) {
    closeWhenDispatched_ = true;
  } else {
    Close();
  }
}

void TrayItem::Close() {
  RemoveLoopSource(*this);
  if (!bus_) {
    // A bridge that ran and now ends without the loop ever having reported it.
    if (!noDesktop_.empty()) Report(TrayReport::NoDesktop, noDesktop_);
    noDesktop_.clear();
    return;
  }
  slots_.Clear();
  // Leaving the bus takes the item's name with it, and with the name the
  // watcher drops the icon.
  bus_.reset();
  closeWhenDispatched_ = false;
  about_.Detach();
}

void TrayItem::MenuChanged() {
  if (bus_) menu_.Changed(bus_.get());
}

int TrayItem::GetItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                              void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  BusWriter w(reply);
  auto pixmaps = [&w](bool withIcon) {
    w.Open('a', "(iiay)");
    for (std::size_t i = 0; withIcon && i < kTrayIconPixelsCount; ++i) {
      const TrayIconPixels& p = kTrayIconPixels[i];
      w.Open('r', "iiay").Int(p.width).Int(p.height);
      w.Bytes(p.argb, static_cast<std::size_t>(p.width) * p.height * 4).Close();
    }
    w.Close();
  };
  const std::string name = property;
  if (name == "Category") {
    w.String("ApplicationStatus");
  } else if (name == "Id") {
    w.String(kIconName);
  } else if (name == "Title") {
    w.String(tray->tip_.c_str());
  } else if (name == "Status") {
    w.String("Active");
  } else if (name == "WindowId") {
    w.Int(0);
  } else if (name == "IconName") {
    w.String(kIconName);
  } else if (name == "IconPixmap") {
    pixmaps(true);
  } else if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    pixmaps(false);
  } else if (name == "ToolTip") {
    w.Open('r', "sa(iiay)ss").String("");
    pixmaps(false);
    w.String(tray->tip_.c_str()).String("").Close();
  } else if (name == "ItemIsMenu") {
    w.Bool(false);
  } else if (name == "Menu") {
    w.ObjectPath(kMenuPath);
  } else {
    w.String("");
  }
  return w.result();
}

// The panel's left click stands in for the double-click that opens the About box.
int TrayItem::Activate(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  sd_bus_reply_method_return(m, "");
  SendWindowMessage(tray->window_, tray->callbackMessage_, tray->iconId_, WM_LBUTTONDBLCLK);
  return 1;
}

int TrayItem::IgnoreClick(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

}  // namespace

void ReportTray(TrayReport what, const std::string& detail) { gTray.Report(what, detail); }

bool AddTrayIcon(WindowHandle window, const TrayIconSettings& settings) { return gTray.Start(window, settings); }

void RemoveTrayIcon(WindowHandle) { gTray.Stop(); }

void TrayMenuChanged(WindowHandle) { gTray.MenuChanged(); }

// Panels draw the menu themselves and report the choice as an Event call.
std::uint16_t TrackTrayMenu(WindowHandle, const std::vector<MenuEntry>&) { return 0; }

// The panel, not the bridge, owns the open menu and closes it.
void BringToForeground(WindowHandle) {}

void ShowAboutBox(WindowHandle, const char* caption, const std::string& text, void (*closed)()) {
  gTray.ShowAbout(caption, text, closed);
}

}  // namespace platform
