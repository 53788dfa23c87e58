#include "midi/PortWatcher.h"

#include <chrono>

#include "hub/Log.h"
#include "midi/PortManagement.h"

PortWatcher::PortWatcher(MidiPortLink& link, const BusFunctions& bus, const char* displayName, int intervalMs)
    : link_(link),
      bus_(bus),
      displayName_(displayName),
      intervalMs_(intervalMs),
      connected_(link.connection.load() != 0) {
  // Without a thread to spare the port is simply not watched.
  if (bus.ReportsState()) {
    worker_.Start([this] { worker_.Every(std::chrono::milliseconds(intervalMs_), [this] { Check(); }); });
  }
}

PortWatcher::~PortWatcher() {
  worker_.Stop();
  worker_.Join();
}

void PortWatcher::Check() {
  std::uint64_t connection = link_.connection.load();
  // A handle the bus no longer knows is as dead as one whose server went.
  if (connection != 0 && bus_.GetState(connection) != BMIDI_OK) {
    link_.connection.compare_exchange_strong(connection, 0);
    connection = 0;
  }
  if (connection != 0) {
    connected_ = true;
    NoteDeliveryPriority(connection);
    return;
  }
  if (connected_) {
    connected_ = false;
    lost_ = true;
    LogDegraded("midi-server-gone", "the MIDI server went away; the port comes back when a server answers again");
  }
  if (!lost_ || bus_.IsBusInstalled() == 0 || !EnsurePort(bus_, displayName_)) return;
  ConnectPort(link_, bus_, displayName_,
              [this](int milliseconds) { worker_.Pause(std::chrono::milliseconds(milliseconds)); });
  if (link_.connection.load() == 0) return;
  lost_ = false;
  connected_ = true;
  LogRecovered("midi-server-gone", "connected to the MIDI server again");
}

// Asked again at each check until the connection's first period has shown
// how its delivery thread runs, then never again for that connection.
void PortWatcher::NoteDeliveryPriority(std::uint64_t connection) {
  if (bus_.GetDeliveryPriority == nullptr || connection == deliveryNoted_) return;
  const std::int32_t priority = bus_.GetDeliveryPriority(connection);
  if (priority == BMIDI_DELIVERY_PENDING) return;
  deliveryNoted_ = connection;
  if (priority == BMIDI_DELIVERY_REFUSED) {
    LogDegraded("realtime-refused-delivery",
                "the system refuses realtime priority to what the bridge sends from the port, so on a busy "
                "computer notes to the apps and USB devices may be late; on Linux be in the \"audio\" group (then "
                "log in again)");
  }
}
