// What the tray's parts share on the session bus (sd-bus): owned handles, a
// message writer that keeps the first failure, and a method's reply built,
// sent and freed in one place.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The slots of a connection's objects and matches, which end with it:
// `Keep(sd_bus_add_...(bus, slots.Next(), ...))`.
class BusSlots {
 public:
  sd_bus_slot** Next() {
    pending_ = nullptr;
    return &pending_;
  }
  // False when the add failed.
  bool Keep(int result);
  void Clear() { slots_.clear(); }

 private:
  sd_bus_slot* pending_ = nullptr;
  std::vector<Slot> slots_;
};

// Each step adds to the message; the first failure is kept and the rest skipped.
class BusWriter {
 public:
  explicit BusWriter(sd_bus_message* message) : m_(message) {}
  BusWriter& Open(char type, const char* contents) { return Step(sd_bus_message_open_container(m_, type, contents)); }
  BusWriter& Close() { return Step(sd_bus_message_close_container(m_)); }
  BusWriter& String(const char* value) { return Step(sd_bus_message_append_basic(m_, 's', value)); }
  BusWriter& Int(std::int32_t value) { return Step(sd_bus_message_append_basic(m_, 'i', &value)); }
  BusWriter& Unsigned(std::uint32_t value) { return Step(sd_bus_message_append_basic(m_, 'u', &value)); }
  BusWriter& Bool(bool value) {
    int b = value;
    return Step(sd_bus_message_append_basic(m_, 'b', &b));
  }
  BusWriter& ObjectPath(const char* value) { return Step(sd_bus_message_append_basic(m_, 'o', value)); }
  BusWriter& Bytes(const void* data, std::size_t size) {
    return Step(sd_bus_message_append_array(m_, 'y', data, size));
  }
  BusWriter& Ints(const std::vector<std::int32_t>& values) {
    return Step(sd_bus_message_append_array(m_, 'i', values.data(), values.size() * sizeof(std::int32_t)));
  }
  int result() const { return r_; }

 private:
  BusWriter& Step(int r) {
    if (r_ >= 0 && r < 0) r_ = r;
    return *this;
  }
  sd_bus_message* m_;
  int r_ = 0;
};

// Builds the reply to `call` with `fill(BusWriter&)` and sends it; the
// first failure, or what the send gave.
template <typename Fill>
int SendReply(sd_bus_message* call, Fill&& fill) {
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  const Message owned(reply);
  BusWriter writer(reply);
  fill(writer);
  return writer.result() < 0 ? writer.result() : sd_bus_send(nullptr, reply, nullptr);
}

// Reads an array of strings ("as") from the message.
int ReadStrings(sd_bus_message* message, std::vector<std::string>& strings);

// The match rule for the bus's NameOwnerChanged of one well-known name.
std::string OwnerChangedMatch(const char* name);

// What an sd-bus error number means, for the info log.
std::string BusErrorText(int negativeErrno);

}  // namespace platform
