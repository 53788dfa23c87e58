#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "hub/WindowMessages.h"
#include "osc/MidiPacket.h"
#include "usb/UsbLinkManager.h"

namespace {

// Window thread only: a previous event left its frames queued without waking
// the workers, because another event from the port was waiting behind it.
bool gWakeOwed = false;

void WakeAll(UsbLinkManager& manager) {
  std::lock_guard lock(manager.mutex);
  for (auto& entry : manager.connections) entry.second->sender.Wake();
}

}  // namespace

// While further events from the port wait in the window's queue, their
// frames join these in the devices' queues before the workers are woken, so
// a burst costs each device one wake-up and one write. The last event of the
// burst (or a failure on the way) wakes them.
void SendMidiToUsbDevices(const MidiEvent& event) {
  UsbLinkManager* manager = gUsbLinkManager;
  if (manager == nullptr) return;
  const bool owed = std::exchange(gWakeOwed, false);
  if (!manager->IsEnabled() || manager->ConnectionCount() == 0) {
    if (owed) WakeAll(*manager);
    return;
  }
  const bool defer = platform::PostedMessageWaiting(WM_MIDI_FROM_PORT);
  try {
    std::vector<char> packet;
    const std::size_t size = BuildMidiPacket(event, packet);
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      if (owed) WakeAll(*manager);
      return;
    }
    std::lock_guard lock(manager->mutex);
    // A switch-off since the first look queues nothing.
    if (!manager->enabled.load()) return;
    for (auto& entry : manager->connections) {
      entry.second->sender.Enqueue(packet.data(), static_cast<std::int32_t>(size), !defer);
      auto& sent = entry.second->packetsOut;
      sent.store(sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    gWakeOwed = defer;
  } catch (...) {
    // A failed allocation or packet: the devices not yet served miss this
    // event; what is queued leaves now.
    gWakeOwed = false;
    WakeAll(*manager);
  }
}
