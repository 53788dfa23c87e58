/*
 * Turns sd-bus's raw slots, string lists and error numbers into owned C++ values, and builds the
 * match rule for a name's owner changes.
 */
#include "platform/posix/SessionBus.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

bool BusSlots::Keep(int result) {
  sd_bus_slot* slot = pending_;
  // Cleared first, so the slot has one owner from here: freed on failure, otherwise held until
  // Clear.
  pending_ = nullptr;
  if (result < 0) {
    sd_bus_slot_unref(slot);
    return false;
  }
  if (slot != nullptr) slots_.emplace_back(slot);
  return true;
}

namespace {

// A string list as sd-bus hands it out: each string and the list malloc'd.
struct StringListDeleter {
  void operator()(char** strings) const {
    for (char** s = strings; *s != nullptr; ++s) std::free(*s);
    std::free(strings);
  }
};

}  // namespace

int ReadStrings(sd_bus_message* message, std::vector<std::string>& strings) {
  char** read = nullptr;
  const int r = sd_bus_message_read_strv(message, &read);
  if (r < 0 || read == nullptr) return r;
  // Owned before copying, so the list is freed even if an append throws.
  const std::unique_ptr<char*, StringListDeleter> owned(read);
  for (char** s = read; *s != nullptr; ++s) strings.emplace_back(*s);
  return r;
}

std::string OwnerChangedMatch(const char* name) {
  return std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',") +
         "member='NameOwnerChanged',arg0='" + name + "'";
}

std::string BusErrorText(int negativeErrno) {
  // Takes the negative value sd-bus returns: -13 gives the text for errno 13.
  return std::string(std::strerror(-negativeErrno)) + " (errno " + std::to_string(-negativeErrno) + ")";
}

}  // namespace platform
