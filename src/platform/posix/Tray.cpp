// The tray on Linux desktops: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, the About box as a desktop notification, web pages
// through xdg-open. The bus connection is a source of the window thread's
// loop, so every call from the desktop is answered on the window thread.
#include "platform/Tray.h"

#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/LoopSource.h"
#include "platform/posix/TrayIconPixels.h"

// POSIX leaves this declaration to the program. It is handed to xdg-open so that the browser sees
// the same session variables.
extern char** environ;

namespace platform {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// Serves both as the bus name and as the interface name in the registration call; the notification
// name below is used the same way.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
constexpr char kIconName[] = "quorvane-bridge";
constexpr char kAboutAction[] = "ok";
// dbusmenu identifiers of separators, clear of every command identifier.
constexpr std::int32_t kSeparatorIdBase = 0x10000;
// Bus messages handled in one go before the window thread looks at its queue.
constexpr int kBusMessagesPerDispatch = 64;

struct BusDeleter {
  // Writes out messages still queued before it disconnects, so a reply or a CloseNotification sent
  // just before the end still leaves.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotDeleter {
  // Giving up the slot also ends what it stands for: the object table, the match or the pending
  // call, and no callback comes through it afterwards.
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// A string list read from a message, freed with it.
struct StringList {
  char** strings = nullptr;
  StringList() = default;
  // Two copies would free the same strings, so the list stays where it was read.
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() {
    if (strings == nullptr) return;
    // sd-bus allocates every string and the array around them separately and ends the array with a
    // null pointer.
    for (char** s = strings; *s; ++s) std::free(*s);
    std::free(strings);
  }
  bool Contains(const char* name) const {
    if (strings == nullptr || *strings == nullptr) return true;  // empty: every property
    for (char** s = strings; *s; ++s) {
      if (std::strcmp(*s, name) == 0) return true;
    }
    return false;
  }
};

struct Item {
  std::int32_t id = 0;
  MenuEntry entry;
};

// dbusmenu identifiers are the command identifiers, so a click on a menu
// drawn from an older layout still means the entry the user saw.
std::vector<Item> ItemsOf(const std::vector<MenuEntry>& entries) {
  std::vector<Item> items;
  std::int32_t separators = 0;
  for (const MenuEntry& entry : entries) {
    const bool separator = entry.separator || entry.id == 0;
    items.push_back({separator ? kSeparatorIdBase + separators++ : static_cast<std::int32_t>(entry.id), entry});
    items.back().entry.separator = separator;
  }
  return items;
}

// dbusmenu takes '_' as the mnemonic mark.
std::string Label(const std::string& text) {
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Notification servers may read the body as markup. Each source character is looked at once, so
// the ampersand that begins a replacement is not escaped again.
std::string EscapeMarkup(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Each step adds to `r`; the first failure is kept and the rest skipped.
class Writer {
 public:
  explicit Writer(sd_bus_message* message) : m_(message) {}
  Writer& Open(char type, const char* contents) { return Step(sd_bus_message_open_container(m_, type, contents)); }
  Writer& Close() { return Step(sd_bus_message_close_container(m_)); }
  Writer& String(const char* value) { return Step(sd_bus_message_append_basic(m_, 's', value)); }
  Writer& Int(std::int32_t value) { return Step(sd_bus_message_append_basic(m_, 'i', &value)); }
  Writer& Unsigned(std::uint32_t value) { return Step(sd_bus_message_append_basic(m_, 'u', &value)); }
  Writer& Bool(bool value) {
    // sd-bus reads a whole int for type b, so the address of a one-byte bool would not do.
    int b = value;
    return Step(sd_bus_message_append_basic(m_, 'b', &b));
  }
  Writer& ObjectPath(const char* value) { return Step(sd_bus_message_append_basic(m_, 'o', value)); }
  Writer& Bytes(const void* data, std::size_t size) { return Step(sd_bus_message_append_array(m_, 'y', data, size)); }
  // A dictionary entry is a key and a variant, so two containers are opened and both must be
  // closed again. The C++ type of the value picks the overload and with it the signature inside
  // the variant.
  Writer& Entry(const char* key, const char* value) {
    return Open('e', "sv").String(key).Open('v', "s").String(value).Close().Close();
  }
  Writer& Entry(const char* key, bool value) {
    return Open('e', "sv").String(key).Open('v', "b").Bool(value).Close().Close();
  }
  Writer& Entry(const char* key, std::int32_t value) {
    return Open('e', "sv").String(key).Open('v', "i").Int(value).Close().Close();
  }
  int result() const { return r_; }

 private:
  // The sd-bus call has already been made when its code arrives here. A later error cannot replace
  // the first one, so callers can chain freely and check result() once before sending.
  Writer& Step(int r) {
    if (r_ >= 0 && r < 0) r_ = r;
    return *this;
  }
  sd_bus_message* m_;
  int r_ = 0;
};

// A null item stands for the root. Properties are left out when they weren't asked for or don't
// apply to the item, and the dictionary is written even if it ends up empty, because the signature
// requires it. GetProperty answers for single properties and has to agree with what is written
// here.
void WriteProperties(Writer& w, const Item* item, const StringList& names) {
  w.Open('a', "{sv}");
  if (item == nullptr) {
    if (names.Contains("children-display")) w.Entry("children-display", "submenu");
  } else if (item->entry.separator) {
    if (names.Contains("type")) w.Entry("type", "separator");
    if (names.Contains("visible")) w.Entry("visible", true);
  } else {
    const MenuEntry& e = item->entry;
    if (names.Contains("label")) w.Entry("label", Label(e.text).c_str());
    if (names.Contains("enabled")) w.Entry("enabled", e.enabled);
    if (names.Contains("visible")) w.Entry("visible", true);
    // Only a checked entry is a toggle, so an unchecked one shows no box, as on Windows.
    if (e.checked && names.Contains("toggle-type")) w.Entry("toggle-type", "checkmark");
    if (e.checked && names.Contains("toggle-state")) w.Entry("toggle-state", std::int32_t{1});
  }
  w.Close();
}

// One node of a layout: (ia{sv}av).
void WriteNode(Writer& w, std::int32_t id, const Item* item, const std::vector<Item>* children,
               const StringList& names) {
  // The menu is flat: children are written with a null child list, so the recursion ends after one
  // level. Each child sits in a variant, as the av part demands, and the array is opened even when
  // there is nothing to put in it.
  w.Open('r', "ia{sv}av").Int(id);
  WriteProperties(w, item, names);
  w.Open('a', "v");
  if (children != nullptr) {
    for (const Item& child : *children) {
      w.Open('v', "(ia{sv}av)");
      WriteNode(w, child.id, &child, nullptr, names);
      w.Close();
    }
  }
  // Closes the child array, then the node itself. An unmatched Open would leave the message
  // impossible to send.
  w.Close().Close();
}

// sd-bus states its deadlines on this same clock, so the two can be subtracted. The seconds are
// widened before the multiplication: 2 s and 500,000,000 ns give 2,500,000.
std::int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Start connects, exports the two objects and joins the window loop; from then on Prepare tells
// the loop what to wait for and Dispatch lets sd-bus run the static callbacks, which get the
// object back through self. Choices in the menu go to the window as messages, and outcomes go to
// the reporter. Without a connection the object joins the loop just once, to report the reason.
// The members have no lock, so everything has to stay on the window thread.
class TrayItem : public LoopSource {
 public:
  bool Start(WindowHandle window, const TrayIconSettings& settings);
  void Stop();
  void MenuChanged();
  void ShowAbout(const char* caption, const std::string& text, void (*closed)());

  void Prepare(pollfd& fd, int& timeoutMs) override;
  void Dispatch(short revents) override;

 private:
  static int OnWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnRegistered(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnNotificationsOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnNotified(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnNotificationClosed(sd_bus_message* m, void* self, sd_bus_error*);
  static int OnActionInvoked(sd_bus_message* m, void* self, sd_bus_error*);

  static int GetItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                             sd_bus_error*);
  static int GetMenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                             sd_bus_error*);
  static int Activate(sd_bus_message* m, void* self, sd_bus_error*);
  static int IgnoreClick(sd_bus_message* m, void* self, sd_bus_error*);
  static int GetLayout(sd_bus_message* m, void* self, sd_bus_error*);
  static int GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*);
  static int GetProperty(sd_bus_message* m, void* self, sd_bus_error*);
  static int Event(sd_bus_message* m, void* self, sd_bus_error*);
  static int EventGroup(sd_bus_message* m, void* self, sd_bus_error*);
  static int AboutToShow(sd_bus_message* m, void* self, sd_bus_error*);
  static int AboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error*);

  static const sd_bus_vtable kItemTable[];
  static const sd_bus_vtable kMenuTable[];

  void Register();
  void TellFromLoop(const std::string& why);

 public:
  // Public because OpenWebPage reports through it too. Before the first Start there is no reporter
  // and the report is dropped.
  void Report(TrayReport what, const std::string& detail) const {
    if (report_) report_(what, detail);
  }

 private:
  // Asks the provider anew at each call, so no cached menu can go stale. The result is a fresh
  // copy, and pointers into it last only as long as the caller keeps the vector.
  std::vector<Item> Items() const { return ItemsOf(menu_ ? menu_() : std::vector<MenuEntry>{}); }
  // A click on an entry: the shell decides what it does and whether it is refused.
  void Choose(std::int32_t id, const char* event);
  void FinishAbout();
  void Close();

  // Declared before the slots so that destruction, which runs in reverse order, releases the slots
  // while the connection still exists.
  Bus bus_;
  std::vector<Slot> slots_;
  WindowHandle window_ = nullptr;
  std::string tip_;
  std::uint32_t callbackMessage_ = 0;
  std::uint32_t iconId_ = 0;
  MenuProvider menu_ = nullptr;
  TrayReporter report_ = nullptr;
  std::string busName_;
  // Sent with each layout and raised by MenuChanged, which lets the panel tell an old layout from
  // a new one.
  std::uint32_t revision_ = 1;
  std::string noDesktop_;  // why there is no bus connection
  // True while sd-bus may be inside one of the callbacks. Stop then only sets the flag below, and
  // Dispatch closes once the callbacks have returned.
  bool dispatching_ = false;
  bool closeWhenDispatched_ = false;

  // Also the mark that an About box is open or on its way: it is set by ShowAbout and cleared only
  // in FinishAbout.
  void (*aboutClosed_)() = nullptr;
  std::uint32_t aboutId_ = 0;  // 0 until the server has answered
};

TrayItem gTray;

// sd-bus answers property reads and method calls from this table. The offset 0 makes self the
// TrayItem passed at registration. Each signature here must match what GetItemProperty writes for
// that name, or the read fails.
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

// The same arrangement for the menu object. Of the signals declared here, LayoutUpdated is the one
// that gets sent, from MenuChanged.
const sd_bus_vtable TrayItem::kMenuTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", Event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

bool TrayItem::Start(WindowHandle window, const TrayIconSettings& settings) {
  // A second call while connected changes nothing: the first window and settings stay in force.
  if (bus_) return true;
  window_ = window;
  tip_ = settings.tip ? settings.tip : "";
  callbackMessage_ = settings.callbackMessage;
  iconId_ = settings.iconId;
  menu_ = settings.menu;
  report_ = settings.report;

  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    TellFromLoop(std::strerror(-r));
    return false;
  }
  bus_.reset(bus);
  // Process id and icon id keep the name unique on the bus: process 4242 with icon 1 asks for
  // org.kde.StatusNotifierItem-4242-1.
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(iconId_);

  sd_bus_slot* slot = nullptr;
  // Takes ownership of a slot after a successful call and empties the variable for the next one.
  // Joined by the and operators below, the calls stop at the first failure.
  auto keep = [&](int result) {
    if (result >= 0 && slot != nullptr) slots_.emplace_back(slot);
    slot = nullptr;
    return result >= 0;
  };
  // Nothing here waits for the bus. The bus handles requests in the order
  // sent: the name is ours when the watcher hears of it, and the watcher's
  // match is in place before the first registration, so a panel that starts
  // in between is not missed.
  std::string watcherMatch =
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',") +
      "member='NameOwnerChanged',arg0='" + kWatcherName + "'";
  std::string notificationsMatch =
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',") +
      "member='NameOwnerChanged',arg0='" + kNotificationsName + "'";
  bool ok = keep(sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, kItemTable, this)) &&
            keep(sd_bus_add_object_vtable(bus, &slot, kMenuPath, kMenuInterface, kMenuTable, this)) &&
            keep(sd_bus_request_name_async(bus, &slot, busName_.c_str(), 0, nullptr, nullptr)) &&
            keep(sd_bus_add_match_async(bus, &slot, watcherMatch.c_str(), OnWatcherOwnerChanged, nullptr, this)) &&
            keep(sd_bus_add_match_async(bus, &slot, notificationsMatch.c_str(), OnNotificationsOwnerChanged, nullptr,
                                        this)) &&
            keep(sd_bus_match_signal_async(bus, &slot, nullptr, kNotificationsPath, kNotificationsName,
                                           "NotificationClosed", OnNotificationClosed, nullptr, this)) &&
            keep(sd_bus_match_signal_async(bus, &slot, nullptr, kNotificationsPath, kNotificationsName, "ActionInvoked",
                                           OnActionInvoked, nullptr, this));
  if (!ok) {
    // Close comes first because it removes the loop source, which TellFromLoop then adds for its
    // report. The other way round the report would lose its place in the loop.
    Close();
    TellFromLoop("the session bus refused the item");
    return false;
  }
  // Close is the counterpart that takes the source out again.
  AddLoopSource(*this);
  Register();
  return true;
}

void TrayItem::Register() {
  // The null slot leaves the pending call with the bus, so nothing needs to be stored. Runs at
  // Start and again for each new watcher, so OnRegistered may report more than once.
  sd_bus_call_method_async(bus_.get(), nullptr, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           OnRegistered, this, "s", busName_.c_str());
}

int TrayItem::OnRegistered(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  // A missing watcher or a timeout also arrives here, as an error reply made up on the bus or by
  // sd-bus. The item stays on the bus, ready for a watcher that appears later.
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
void TrayItem::TellFromLoop(const std::string& why) {
  // Never left empty, since an empty text tells Close that there is nothing to report.
  noDesktop_ = why.empty() ? "unknown" : why;
  AddLoopSource(*this);
}

// Fills in what the loop should poll for and how long it may wait at most. A descriptor of -1 is
// ignored by poll, and a timeout of -1 sets no limit.
void TrayItem::Prepare(pollfd& fd, int& timeoutMs) {
  fd = {-1, 0, 0};
  timeoutMs = -1;
  if (!bus_) {
    timeoutMs = 0;  // only here to tell there is no desktop
    return;
  }
  fd.fd = sd_bus_get_fd(bus_.get());
  const int events = sd_bus_get_events(bus_.get());
  // If sd-bus can't say what it waits for, input is still watched, so that the next sd_bus_process
  // gets to run and return the error.
  fd.events = static_cast<short>(events < 0 ? POLLIN : events);
  std::uint64_t deadline = UINT64_MAX;
  // The deadline is a point in time, not a duration. It is 0 while messages already read are
  // waiting, which gives a zero wait; without it the loop could sleep on work that no longer shows
  // on the socket.
  if (sd_bus_get_timeout(bus_.get(), &deadline) >= 0 && deadline != UINT64_MAX) {
    const std::int64_t left = static_cast<std::int64_t>(deadline) - MonotonicMicroseconds();
    // Rounded up so that the loop doesn't wake just before the deadline and spin: 1500
    // microseconds become 2 ms, and 1 microsecond becomes 1 ms.
    timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
  }
}

void TrayItem::Dispatch(short) {
  if (!bus_) {
    // Leaves the loop before reporting, so the reason is told once and the zero wait in Prepare
    // doesn't keep the loop spinning.
    RemoveLoopSource(*this);
    Report(TrayReport::NoDesktop, noDesktop_);
    noDesktop_.clear();
    return;
  }
  dispatching_ = true;
  int r = 0;
  // With 200 messages waiting, three passes handle 64 each and the fourth the last 8, with the
  // window's own queue getting its turn in between. A result of 0 means nothing is left to do.
  for (int i = 0; i < kBusMessagesPerDispatch; ++i) {
    r = sd_bus_process(bus_.get(), nullptr);
    if (r <= 0 || closeWhenDispatched_) break;
  }
  dispatching_ = false;
  // A failure after Stop was asked for is not reported as a loss, since the connection is about to
  // go anyway. A real loss is closed through the same flag.
  if (r < 0 && !closeWhenDispatched_) {
    Report(TrayReport::Lost, std::strerror(-r));
    closeWhenDispatched_ = true;
  }
  if (closeWhenDispatched_) Close();
}

// May be called from inside a bus callback, for instance when a menu command ends the program.
// Closing right there would release the slots and the connection under the running sd_bus_process.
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
    // A bridge that ran and now ends without the loop ever having told it.
    if (!noDesktop_.empty()) Report(TrayReport::NoDesktop, noDesktop_);
    noDesktop_.clear();
    return;
  }
  // Slots go before the connection they belong to, and with them the callbacks, so none can reach
  // this object during the disconnect.
  slots_.clear();
  // Leaving the bus takes the item's name with it, and with the name the
  // watcher drops the icon.
  bus_.reset();
  // Cleared so that a later Start doesn't close again after its first dispatch.
  closeWhenDispatched_ = false;
  // With the bus gone no signal can end the box any more, so the waiting caller is told here.
  if (aboutClosed_) FinishAbout();
}

void TrayItem::MenuChanged() {
  if (!bus_) return;
  // Raised before the signal so that the number announced is the one GetLayout will return. The
  // first change announces 2, and the 0 after it names the root, meaning the whole menu.
  ++revision_;
  sd_bus_emit_signal(bus_.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
}

void TrayItem::Choose(std::int32_t id, const char* event) {
  if (std::strcmp(event, "clicked") != 0) return;
  // Lets through 1 to 65535, which leaves out the root and the separators and fits the low word of
  // WM_COMMAND, where the command identifier belongs.
  if (id <= 0 || id >= kSeparatorIdBase) return;
  SendWindowMessage(window_, WM_COMMAND, static_cast<WPARAM>(id), 0);
}

int TrayItem::GetItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                              void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  Writer w(reply);
  // Writes a list of images, or an empty one where the interface demands the property but there is
  // nothing to show. Pixels take four bytes each, so a 32 by 32 image is 4096 bytes.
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
    // Tells the panel that a left click should call Activate instead of opening the menu.
    w.Bool(false);
  } else if (name == "Menu") {
    // This is how the panel finds the menu object exported at Start.
    w.ObjectPath(kMenuPath);
  } else {
    // Answers the remaining names in the table, all of type s. A new property of another type
    // needs its own branch above.
    w.String("");
  }
  // A negative result makes sd-bus answer the read with an error.
  return w.result();
}

int TrayItem::GetMenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                              sd_bus_error*) {
  Writer w(reply);
  const std::string name = property;
  if (name == "Version") {
    w.Unsigned(3);
  } else if (name == "TextDirection") {
    w.String("ltr");
  } else if (name == "Status") {
    w.String("normal");
  } else {
    // Only IconThemePath is left for this branch, and its type is a list of strings, here empty.
    w.Open('a', "s").Close();
  }
  return w.result();
}

// The panel's left click stands in for the double-click that opens the About box.
int TrayItem::Activate(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  sd_bus_reply_method_return(m, "");
  // Shaped like a Windows tray callback, with the icon id first and the mouse message second, so
  // the window needs no separate path for Linux. The click position in the call is not used.
  SendWindowMessage(tray->window_, tray->callbackMessage_, tray->iconId_, WM_LBUTTONDBLCLK);
  // A positive result tells sd-bus that the call has been dealt with.
  return 1;
}

// Answering keeps the panel from getting an error. For the context menu nothing more is needed,
// because the panel draws it from the menu object.
int TrayItem::IgnoreClick(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int TrayItem::GetLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* tray = static_cast<TrayItem*>(self);
  std::int32_t parent = 0, depth = 0;
  StringList names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0 || (r = sd_bus_message_read_strv(m, &names.strings)) < 0) return r;
  // Has to outlive node, which points into it.
  const std::vector<Item> items = tray->Items();
  const Item* node = nullptr;
  // Parent 0 is the root, which has no item: node stays null, and WriteNode takes that for the
  // root.
  if (parent != 0) {
    for (const Item& item : items) {
      if (item.id == parent) node = &item;
    }
    if (node == nullptr) return sd_bus_error_set(error, "com.canonical.dbusmenu.UnknownId", "no such menu entry");
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  Writer w(reply);
  w.Unsigned(tray->revision_);
  // A depth of 0 asks for the node alone; other values, -1 for no limit among them, give the
  // single level there is. With three entries, parent 0 and depth -1 give the root and three
  // children, while parent 5 gives entry 5 with an empty child list.
  WriteNode(w, parent, node, parent == 0 && depth != 0 ? &items : nullptr, names);
  // The null bus means the one the message belongs to. Sending takes its own reference, so the one
  // held here is released in either case.
  r = w.result() < 0 ? w.result() : sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int TrayItem::GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  const void* data = nullptr;
  std::size_t size = 0;
  StringList names;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0 || (r = sd_bus_message_read_strv(m, &names.strings)) < 0) return r;
  std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
  // The array is still part of the request, so the ids are copied out. The check avoids a copy
  // from a null pointer when the list is empty.
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  const std::vector<Item> items = tray->Items();
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  Writer w(reply);
  w.Open('a', "(ia{sv})");
  for (std::int32_t id : ids) {
    const Item* found = nullptr;
    for (const Item& item : items) {
      if (item.id == id) found = &item;
    }
    // Unknown ids are passed over without an error, but the root is kept although it has no item.
    // For 0, 5 and 99 with only entry 5 in the menu, the answer holds 0 and 5.
    if (found == nullptr && id != 0) continue;
    w.Open('r', "ia{sv}").Int(id);
    WriteProperties(w, found, names);
    w.Close();
  }
  w.Close();
  r = w.result() < 0 ? w.result() : sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int TrayItem::GetProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* tray = static_cast<TrayItem*>(self);
  std::int32_t id = 0;
  const char* property = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &property);
  if (r < 0) return r;
  // The temporary list lives until the loop ends, so the references into it hold.
  for (const Item& item : tray->Items()) {
    if (item.id != id) continue;
    const MenuEntry& e = item.entry;
    const std::string name = property;
    if (name == "label" && !e.separator) return sd_bus_reply_method_return(m, "v", "s", Label(e.text).c_str());
    if (name == "type" && e.separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (name == "enabled") return sd_bus_reply_method_return(m, "v", "b", e.enabled);
    if (name == "visible") return sd_bus_reply_method_return(m, "v", "b", true);
    if (name == "toggle-type" && e.checked) return sd_bus_reply_method_return(m, "v", "s", "checkmark");
    if (name == "toggle-state" && e.checked) return sd_bus_reply_method_return(m, "v", "i", 1);
    // The entry exists but lacks the property, for example toggle-state on an unchecked one; it
    // ends in the same error as an unknown id.
    break;
  }
  return sd_bus_error_set(error, "com.canonical.dbusmenu.UnknownProperty", "no such property");
}

int TrayItem::Event(sd_bus_message* m, void* self, sd_bus_error*) {
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // The text read belongs to the message, so a copy is kept for use after the reply.
  std::string name = event;
  // Answered first: the command may take the item off the bus (Exit).
  r = sd_bus_reply_method_return(m, "");
  static_cast<TrayItem*>(self)->Choose(id, name.c_str());
  return r;
}

int TrayItem::EventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  std::vector<std::pair<std::int32_t, std::string>> events;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Returns 0 at the end of the array, which ends the loop, and a negative code on failure. All
  // events are collected before any is acted on, so a malformed request has no partial effect.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    events.emplace_back(id, event);
    // The data and the timestamp aren't needed but must be stepped over, since a container can't
    // be left with unread parts.
    if ((r = sd_bus_message_skip(m, "vu")) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  const std::vector<Item> items = tray->Items();
  std::vector<std::int32_t> unknown;
  for (const auto& [id, event] : events) {
    bool known = false;
    for (const Item& item : items) known = known || item.id == id;
    // The reply lists the ids that are not in the present menu: events for 5 and 99 with only
    // entry 5 present return 99.
    if (!known && id != 0) unknown.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // Comes after the reply, as in Event. Ids reported as unknown are passed on too, because the
  // click may come from an older layout. If one of the commands calls Stop, closing is put off by
  // dispatching_, so the rest of the loop still has a valid object.
  for (const auto& [id, event] : events) tray->Choose(id, event.c_str());
  return r;
}

// The layout is told as soon as it changes, so nothing is ever left to update here.
int TrayItem::AboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", false); }

int TrayItem::AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  Writer w(reply);
  // Two empty lists: no entry needs an update, and no id is reported as unknown.
  w.Open('a', "i").Close().Open('a', "i").Close();
  r = w.result() < 0 ? w.result() : sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

void TrayItem::ShowAbout(const char* caption, const std::string& text, void (*closed)()) {
  // Without a bus, or with a box already up, the new request counts as closed at once, so its
  // caller doesn't wait for an event that won't come.
  if (!bus_ || aboutClosed_) {
    if (closed) closed();
    return;
  }
  aboutClosed_ = closed;
  aboutId_ = 0;
  // The largest image up to 64 px, as RGBA rows for the notification.
  const TrayIconPixels* icon = nullptr;
  // Of widths 16, 48, 64 and 128 this picks 64. If all are wider than 64, icon stays null and the
  // notification goes out without an image.
  for (std::size_t i = 0; i < kTrayIconPixelsCount; ++i) {
    const TrayIconPixels& p = kTrayIconPixels[i];
    if (p.width <= 64 && (icon == nullptr || p.width > icon->width)) icon = &p;
  }
  std::vector<unsigned char> rgba;
  if (icon != nullptr) {
    rgba.resize(static_cast<std::size_t>(icon->width) * icon->height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      // Moves alpha from the front to the back: the bytes 255, 10, 20, 30 become 10, 20, 30, 255.
      rgba[i] = icon->argb[i + 1];
      rgba[i + 1] = icon->argb[i + 2];
      rgba[i + 2] = icon->argb[i + 3];
      rgba[i + 3] = icon->argb[i];
    }
  }
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, kNotificationsName, kNotificationsPath, kNotificationsName,
                                         "Notify");
  if (r >= 0) {
    Writer w(call);
    // The order is fixed by Notify: application name, id to replace (0 for a new box), icon name,
    // summary and body. Only the body may hold markup, so the caption is not escaped.
    w.String(tip_.c_str()).Unsigned(0).String("").String(caption).String(EscapeMarkup(text).c_str());
    // Actions are pairs of key and button text; the key is what ActionInvoked returns.
    w.Open('a', "s").String(kAboutAction).String("OK").Close();
    w.Open('a', "{sv}");
    if (icon != nullptr) {
      w.Open('e', "sv").String("image-data").Open('v', "(iiibiiay)").Open('r', "iiibiiay");
      // Width, height, bytes per row, alpha present, bits per sample and channels. At 48 pixels
      // wide a row takes 192 bytes.
      w.Int(icon->width).Int(icon->height).Int(icon->width * 4).Bool(true).Int(8).Int(4);
      w.Bytes(rgba.data(), rgba.size()).Close().Close().Close();
    }
    w.Close();
    // A box stays until the user closes it.
    w.Int(0);
    r = w.result();
    // Returns before the server has answered. The id arrives in OnNotified, and until then
    // aboutId_ stays 0.
    if (r >= 0) r = sd_bus_call_async(bus_.get(), nullptr, call, OnNotified, this, 0);
    sd_bus_message_unref(call);
  }
  // A call that wasn't sent gets no reply, so the box is ended here.
  if (r < 0) FinishAbout();
}

void TrayItem::FinishAbout() {
  // Cleared before the callback runs, so the callback may open the next box, and a second closing
  // event for the same box finds nothing to end.
  auto closed = aboutClosed_;
  aboutClosed_ = nullptr;
  aboutId_ = 0;
  if (closed) closed();
}

int TrayItem::OnNotified(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  std::uint32_t id = 0;
  // An error reply, an unreadable one and an id of 0 all mean there is no box. Only the first
  // carries an error text, hence the fallback below.
  if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "u", &id) < 0 || id == 0) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    tray->Report(TrayReport::NoAboutBox, error && error->message ? error->message : "no notification id");
    tray->FinishAbout();
    return 0;
  }
  // The box may have been ended while the reply was on its way, for example by the server leaving;
  // its id is then not kept.
  if (tray->aboutClosed_) tray->aboutId_ = id;
  return 0;
}

int TrayItem::OnNotificationClosed(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  std::uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
  // The signal is also sent for notifications of other programs, so the id has to match. An id of
  // 0 is refused because aboutId_ is 0 while the answer is pending.
  if (tray->aboutClosed_ && id != 0 && id == tray->aboutId_) tray->FinishAbout();
  return 0;
}

int TrayItem::OnActionInvoked(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
  if (!tray->aboutClosed_ || id == 0 || id != tray->aboutId_) return 0;
  // OK pressed: some servers leave the notification up after an action.
  sd_bus_call_method_async(tray->bus_.get(), nullptr, kNotificationsName, kNotificationsPath, kNotificationsName,
                           "CloseNotification", nullptr, nullptr, "u", id);
  // Doesn't wait for the close to be confirmed. The NotificationClosed that follows finds no open
  // box and is ignored.
  tray->FinishAbout();
  return 0;
}

// A notification server that goes away takes the box with it.
int TrayItem::OnNotificationsOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<TrayItem*>(self);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // An empty old owner means a server has just started, perhaps because of our own Notify call,
  // and the box must go on waiting for its answer.
  if (tray->aboutClosed_ && oldOwner != nullptr && oldOwner[0] != '\0') tray->FinishAbout();
  return 0;
}

}  // namespace

// False means there is no tray; the reason reaches the reporter later, from the loop or when the
// icon is removed.
bool AddTrayIcon(WindowHandle window, const TrayIconSettings& settings) { return gTray.Start(window, settings); }

void RemoveTrayIcon(WindowHandle) { gTray.Stop(); }

void TrayMenuChanged(WindowHandle) { gTray.MenuChanged(); }

// The panel draws the menu and a choice arrives later as WM_COMMAND, so there is no command to
// return here.
std::uint16_t TrackTrayMenu(WindowHandle, const std::vector<MenuEntry>&) { return 0; }

void BringToForeground(WindowHandle) {}

void ShowAboutBox(WindowHandle, const char* caption, const std::string& text, void (*closed)()) {
  gTray.ShowAbout(caption, text, closed);
}

void OpenWebPage(WindowHandle, const char* url) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return;
  // The bridge's threads hold the termination signals for the window; the
  // browser must not inherit that.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  // Mask and dispositions are separate: the empty mask unblocks the signals, and the defaults undo
  // any that are ignored, which would otherwise survive the exec.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the two settings above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = "xdg-open";
  std::string address = url;
  // The address goes over as a single argument and no shell parses it. The strings are local
  // copies because argv wants writable text.
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t child = 0;
  // The error comes back as the return value and not in errno, so r is what the report turns into
  // text.
  const int r = posix_spawnp(&child, "xdg-open", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (r != 0) {
    gTray.Report(TrayReport::NoBrowser, std::string("xdg-open: ") + std::strerror(r));
    return;
  }
  // Reaped on a thread of its own, so the window thread never waits for the browser.
  try {
    // The process id is captured by value, as this function returns long before the browser ends.
    std::thread([child] {
      int status = 0;
      // Starts over when a signal interrupts the wait; other errors end it.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the bridge ends.
  }
}

}  // namespace platform
