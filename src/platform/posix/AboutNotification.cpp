/*
 * Shows one notification at a time through the session bus and tells the caller once it is over.
 * Show sends the Notify call without waiting; the server's reply supplies the id by which later
 * signals are matched to the box. A closed or clicked notification, a failed call, a lost server
 * and a lost bus all end in Finish. The pending callback doubles as the mark that a box is open,
 * so Attach has to come before Show for anything to appear.
 */
#include "platform/posix/AboutNotification.h"

#include <vector>

#include "platform/posix/TrayIconPixels.h"
#include "platform/posix/TrayReport.h"

namespace platform {
namespace {

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
constexpr char kAboutAction[] = "ok";
// An icon name showed as a broken image, so the box carries the pixels.
constexpr int kLargestIcon = 64;

// The notification body may carry markup, so plain text must not be read as such. Going character
// by character never escapes an inserted ampersand again: "a<b" becomes "a&lt;b".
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

// Picks the widest icon that is not wider than `width`; among equals the first stays. Null when
// none fits, and the box then goes out without pixels.
const TrayIconPixels* LargestIconUpTo(int width) {
  const TrayIconPixels* icon = nullptr;
  for (std::size_t i = 0; i < kTrayIconPixelsCount; ++i) {
    const TrayIconPixels& p = kTrayIconPixels[i];
    if (p.width <= width && (icon == nullptr || p.width > icon->width)) icon = &p;
  }
  return icon;
}

// The notification's image-data rows are RGBA; the icon's are ARGB.
std::vector<unsigned char> Rgba(const TrayIconPixels& icon) {
  // Four bytes a pixel, rows without padding; the row length sent in Show relies on that.
  std::vector<unsigned char> rgba(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Alpha moves from first to last: the bytes 80 10 20 30 become 10 20 30 80.
    rgba[i] = icon.argb[i + 1];
    rgba[i + 1] = icon.argb[i + 2];
    rgba[i + 2] = icon.argb[i + 3];
    rgba[i + 3] = icon.argb[i];
  }
  return rgba;
}

}  // namespace

bool AboutNotification::Attach(sd_bus* bus, BusSlots& slots) {
  bus_ = bus;
  const std::string serverMatch = OwnerChangedMatch(kNotificationsName);
  // The chain ends at the first match that cannot be added. The matches carry `this`, so the
  // object must stay at its address while they are in place.
  return slots.Keep(sd_bus_add_match_async(bus, slots.Next(), serverMatch.c_str(), OnOwnerChanged, nullptr, this)) &&
         slots.Keep(sd_bus_match_signal_async(bus, slots.Next(), nullptr, kNotificationsPath, kNotificationsName,
                                              "NotificationClosed", OnNotificationClosed, nullptr, this)) &&
         slots.Keep(sd_bus_match_signal_async(bus, slots.Next(), nullptr, kNotificationsPath, kNotificationsName,
                                              "ActionInvoked", OnActionInvoked, nullptr, this));
}

void AboutNotification::Detach() {
  // Cleared before Finish, so a callback that calls Show again is answered at once instead of
  // using the bus that is going.
  bus_ = nullptr;
  Finish();
}

void AboutNotification::Show(const std::string& appName, const char* caption, const std::string& text,
                             void (*closed)()) {
  if (bus_ == nullptr || closed_ != nullptr) {
    if (closed) closed();
    return;
  }
  closed_ = closed;
  id_ = 0;
  const TrayIconPixels* icon = LargestIconUpTo(kLargestIcon);
  sd_bus_message* call = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_, &call, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify");
  if (r >= 0) {
    const Message owned(call);
    BusWriter w(call);
    // The 0 replaces no earlier notification, and the empty string is the icon name. Only the body
    // is escaped, as the summary is plain text.
    w.String(appName.c_str()).Unsigned(0).String("").String(caption).String(EscapeMarkup(text).c_str());
    // Actions come as pairs of key and label.
    w.Open('a', "s").String(kAboutAction).String("OK").Close();
    w.Open('a', "{sv}");
    if (icon != nullptr) {
      const std::vector<unsigned char> rgba = Rgba(*icon);
      w.Open('e', "sv").String("image-data").Open('v', "(iiibiiay)").Open('r', "iiibiiay");
      // Width, height, bytes per row, alpha present, bits per sample and channels: an icon 64 wide
      // has rows of 256 bytes.
      w.Int(icon->width).Int(icon->height).Int(icon->width * 4).Bool(true).Int(8).Int(4);
      w.Bytes(rgba.data(), rgba.size()).Close().Close().Close();
    }
    // Closes the hints, which are sent as an empty array when there is no icon.
    w.Close();
    // A box stays until the user closes it.
    w.Int(0);
    r = w.result();
    // The reply arrives in OnNotified. A failure while building the message skips the call and is
    // reported below like a failed send.
    if (r >= 0) r = sd_bus_call_async(bus_, nullptr, call, OnNotified, this, 0);
  }
  if (r < 0) {
    ReportTray(TrayReport::NoAboutBox, "Notify: " + BusErrorText(r));
    Finish();
  }
}

// Clears the state before calling back, so the callback may open a new box and a second Finish
// does nothing.
void AboutNotification::Finish() {
  auto closed = closed_;
  closed_ = nullptr;
  id_ = 0;
  if (closed) closed();
}

int AboutNotification::OnNotified(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* about = static_cast<AboutNotification*>(self);
  std::uint32_t id = 0;
  // An error reply, an unreadable one and the id 0, which the protocol does not give out, all mean
  // that no box appeared.
  if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "u", &id) < 0 || id == 0) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    ReportTray(TrayReport::NoAboutBox, error && error->message ? error->message : "no notification id");
    about->Finish();
    return 0;
  }
  // A box that ended before the reply came must not leave an id behind.
  if (about->closed_) about->id_ = id;
  return 0;
}

int AboutNotification::OnNotificationClosed(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* about = static_cast<AboutNotification*>(self);
  std::uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
  // The match does not filter by id, so signals about other notifications can arrive here too.
  if (about->closed_ && id != 0 && id == about->id_) about->Finish();
  return 0;
}

int AboutNotification::OnActionInvoked(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* about = static_cast<AboutNotification*>(self);
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
  if (!about->closed_ || id == 0 || id != about->id_) return 0;
  // OK pressed: some servers leave the notification up after an action.
  sd_bus_call_method_async(about->bus_, nullptr, kNotificationsName, kNotificationsPath, kNotificationsName,
                           "CloseNotification", nullptr, nullptr, "u", id);
  // Ends the box without waiting for the server; the NotificationClosed that follows finds no
  // matching id and is ignored.
  about->Finish();
  return 0;
}

// A notification server that goes away takes the box with it.
int AboutNotification::OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* about = static_cast<AboutNotification*>(self);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // An empty old owner means the server has just started, perhaps because of our own Notify call,
  // so the box stays open.
  if (about->closed_ && oldOwner != nullptr && oldOwner[0] != '\0') about->Finish();
  return 0;
}

}  // namespace platform
