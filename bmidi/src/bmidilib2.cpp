// The C entry points. Nothing thrown inside may cross them, and nothing here
// writes to the host's terminal.
#include "bmidilib2.h"

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"
#include "Registry.h"
#include "ServerSettings.h"
#include "hub/Settings.h"

namespace {

using bmidi::Connection;
using bmidi::PortList;

constexpr std::int32_t kVersion = 0x00010000;
constexpr std::int32_t kRegistryError = BMIDI_FAILED;
constexpr std::int32_t kNotFound = BMIDI_NOT_REGISTERED;
constexpr std::int32_t kInvalidArgument = 2;

// A slot holds a connection until its server has gone and a later Connect
// or bus check retires it. Senders take their own reference, so a retired
// connection lives on until the last Send that found it has returned.
// Handle = generation * kMaxConnections + slot + 1: never 0, and a handle
// of a retired connection never names the connection that later fills its
// slot. Allocated once and never freed: nothing here is torn down by the
// process's static destructors while a host thread may still call in.
constexpr std::size_t kMaxConnections = 16;
using Slots = std::array<std::atomic<std::shared_ptr<Connection>>, kMaxConnections>;
Slots& gConnections = *new Slots();
std::mutex gConnectLock;        // guards filling, retiring and the exit close
std::uint64_t gGeneration = 0;  // under gConnectLock
bool gClosedAtExit = false;     // under gConnectLock

std::shared_ptr<Connection> FromHandle(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  std::shared_ptr<Connection> open = gConnections[(handle - 1) % kMaxConnections].load(std::memory_order_acquire);
  if (!open || open->handle() != handle) return nullptr;
  return open;
}

// With gConnectLock held. A dead client still holds libjack's view of the
// old server, so it is closed before anything talks to a new one.
void RetireDeadConnections() {
  for (auto& slot : gConnections) {
    std::shared_ptr<Connection> open = slot.load(std::memory_order_acquire);
    if (!open || !open->Gone()) continue;
    open->Retire();
    slot.store(nullptr, std::memory_order_release);
  }
}

void CloseAllAtExit() {
  std::lock_guard<std::mutex> hold(gConnectLock);
  gClosedAtExit = true;
  for (auto& slot : gConnections) {
    if (std::shared_ptr<Connection> open = slot.load(std::memory_order_acquire)) open->CloseAtExit();
  }
}

template <typename F>
std::int32_t Guarded(std::int32_t onException, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onException;
  }
}

}  // namespace

extern "C" {

BMIDI_API std::int32_t BMIDI_IsBusInstalled(void) {
  return Guarded(0, [] {
    std::lock_guard<std::mutex> hold(gConnectLock);
    RetireDeadConnections();
    return bmidi::ServerAnswers() ? 1 : 0;
  });
}

BMIDI_API std::int32_t BMIDI_GetPortIndexByName(const char* portId, const char* displayName) {
  return Guarded(-1, [&] {
    if (!portId || !displayName) return -1;
    std::int32_t index = -1;
    if (!bmidi::ReadRegistry([&](const PortList& ports) { index = bmidi::FindPort(ports, portId, displayName); }))
      return -1;
    return index;
  });
}

// Adding an identifier that is already there renames it in place, so its
// index stays what earlier processes saw.
BMIDI_API std::int32_t BMIDI_AddPort(const char* portId, const char* displayName, const char* description,
                                     std::int32_t* index) {
  return Guarded(kRegistryError, [&] {
    if (!bmidi::IsValidField(portId) || !bmidi::IsValidField(displayName)) return kInvalidArgument;
    const std::string text = description ? description : "";
    if (!text.empty() && !bmidi::IsValidField(text.c_str())) return kInvalidArgument;
    std::int32_t position = -1;
    const bool saved = bmidi::ChangeRegistry([&](PortList& ports) {
      for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].id != portId) continue;
        position = static_cast<std::int32_t>(i);
        if (ports[i].displayName == displayName && ports[i].description == text) return false;
        ports[i].displayName = displayName;
        ports[i].description = text;
        return true;
      }
      position = static_cast<std::int32_t>(ports.size());
      ports.push_back({portId, displayName, text});
      return true;
    });
    if (!saved) return kRegistryError;
    if (index) *index = position;
    return 0;
  });
}

// Index -1 removes the identifier wherever it stands; any other index removes
// it only from that position.
BMIDI_API std::int32_t BMIDI_RemovePort(const char* portId, std::int32_t index) {
  return Guarded(kRegistryError, [&] {
    if (!portId) return kInvalidArgument;
    bool found = false;
    const bool saved = bmidi::ChangeRegistry([&](PortList& ports) {
      for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].id != portId || (index >= 0 && static_cast<std::size_t>(index) != i)) continue;
        ports.erase(ports.begin() + static_cast<std::ptrdiff_t>(i));
        found = true;
        return true;
      }
      return false;
    });
    if (!saved) return kRegistryError;
    return found ? 0 : kNotFound;
  });
}

// The mode argument is accepted whatever its value: a JACK client always
// offers both directions.
BMIDI_API std::int32_t BMIDI_Connect(const char* portId, std::int32_t index, std::int32_t,
                                     BMIDI_ReceiveCallback callback, void* user, std::uint64_t* connection) {
  return Guarded(BMIDI_FAILED, [&] {
    if (!portId || !connection || index < 0) return BMIDI_FAILED;
    std::string clientName;
    const bool read = bmidi::ReadRegistry([&](const PortList& ports) {
      if (static_cast<std::size_t>(index) < ports.size() && ports[static_cast<std::size_t>(index)].id == portId)
        clientName = ports[static_cast<std::size_t>(index)].displayName;
    });
    if (!read || clientName.empty()) return BMIDI_FAILED;

    std::lock_guard<std::mutex> hold(gConnectLock);
    if (gClosedAtExit) return BMIDI_FAILED;
    RetireDeadConnections();
    std::size_t slot = 0;
    while (slot < kMaxConnections && gConnections[slot].load(std::memory_order_relaxed) != nullptr) ++slot;
    if (slot == kMaxConnections) return BMIDI_FAILED;
    const std::uint64_t handle = gGeneration * kMaxConnections + slot + 1;
    std::unique_ptr<Connection> opened;
    const std::int32_t status = Connection::Open(clientName, callback, user, handle, &opened);
    if (status != BMIDI_OK) return status;
    ++gGeneration;
    gConnections[slot].store(std::shared_ptr<Connection>(opened.release()), std::memory_order_release);
    static const bool closesAtExit = std::atexit(CloseAllAtExit) == 0;
    (void)closesAtExit;
    *connection = handle;
    return BMIDI_OK;
  });
}

BMIDI_API std::int32_t BMIDI_Send(std::uint64_t connection, const std::uint8_t* bytes, std::uint32_t count) {
  return Guarded(BMIDI_FAILED, [&] {
    const std::shared_ptr<Connection> open = FromHandle(connection);
    return open ? open->Send(bytes, count) : BMIDI_FAILED;
  });
}

BMIDI_API std::int32_t BMIDI_SendAt(std::uint64_t connection, const std::uint8_t* bytes, std::uint32_t count,
                                    std::int64_t ageMicroseconds) {
  return Guarded(BMIDI_FAILED, [&] {
    const std::shared_ptr<Connection> open = FromHandle(connection);
    return open ? open->Send(bytes, count, ageMicroseconds) : BMIDI_FAILED;
  });
}

BMIDI_API std::int32_t BMIDI_GetVersion(void) { return kVersion; }

BMIDI_API std::int32_t BMIDI_GetState(std::uint64_t connection) {
  return Guarded(BMIDI_FAILED, [&] {
    const std::shared_ptr<Connection> open = FromHandle(connection);
    if (!open) return BMIDI_FAILED;
    return open->Gone() ? BMIDI_NO_SERVER : BMIDI_OK;
  });
}

BMIDI_API std::int32_t BMIDI_GetStatus(std::uint64_t connection, BMIDI_Status* status) {
  return Guarded(BMIDI_FAILED, [&] {
    if (status == nullptr || status->size != sizeof(BMIDI_Status)) return BMIDI_FAILED;
    const std::shared_ptr<Connection> open = FromHandle(connection);
    if (!open) return BMIDI_FAILED;
    *status = BMIDI_Status{};
    status->size = sizeof(BMIDI_Status);
    open->FillStatus(*status);
    return BMIDI_OK;
  });
}

BMIDI_API std::int32_t BMIDI_GetSettingsNotUnderstood(char* text, std::int32_t size) {
  return Guarded(0, [&] {
    const std::string lines = bmidi::SettingsNotUnderstood(
        Setting("BMIDI_WRITE_TIMING"), Setting("BMIDI_REALTIME_DELIVERY"), Setting("BMIDI_LATENCY_PERIODS"));
    if (text && size > 0) {
      const std::size_t copied = std::min(lines.size(), static_cast<std::size_t>(size - 1));
      std::memcpy(text, lines.data(), copied);
      text[copied] = '\0';
    }
    return static_cast<std::int32_t>(lines.size());
  });
}

BMIDI_API std::int32_t BMIDI_GetServerKind(void) {
  // PipeWire's libjack names itself in its version text; jackd's gives a number.
  const char* version = jack_get_version_string();
  return version && std::strstr(version, "PipeWire") ? BMIDI_SERVER_PIPEWIRE : BMIDI_SERVER_JACKD;
}

BMIDI_API std::int32_t BMIDI_GetDeliveryQueueBytes(void) { return static_cast<std::int32_t>(bmidi::kToBridgeBytes); }

BMIDI_API std::int32_t BMIDI_GetDeliveryPriority(std::uint64_t connection) {
  return Guarded(BMIDI_DELIVERY_NO_CONNECTION, [&] {
    const std::shared_ptr<Connection> open = FromHandle(connection);
    return open ? open->deliveryPriority() : BMIDI_DELIVERY_NO_CONNECTION;
  });
}

}  // extern "C"
