#include <cstdint>
#include <limits>
#include <vector>

#include "osc/MidiPacket.h"
#include "usb/UsbLinkManager.h"

void SendMidiToUsbDevices(const MidiEvent& event) {
  UsbLinkManager* manager = gUsbLinkManager;
  if (manager == nullptr || !manager->IsEnabled() || manager->ConnectionCount() == 0) return;
  try {
    std::vector<char> packet;
    const std::size_t size = BuildMidiPacket(event, packet);
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
    std::lock_guard lock(manager->mutex);
    // A switch-off since the first look queues nothing.
    if (!manager->enabled.load()) return;
    for (auto& entry : manager->connections) {
      entry.second->sender.Enqueue(packet.data(), static_cast<std::int32_t>(size));
    }
  } catch (...) {
    // A failed allocation or packet: the devices not yet served miss this event.
  }
}
