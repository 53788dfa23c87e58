// The USB sink of the way out: each event read from the port is queued on
// every connection.
#include <cstdint>
#include <limits>
#include <utility>

#include "usb/UsbLinkManager.h"

void UsbLinkManager::WakeAll() {
  std::lock_guard lock(mutex_);
  for (auto& entry : connections_) entry.second->Wake();
}

// While further events of the burst follow, their frames join these in the
// devices' queues before the workers are woken, so a burst costs each device
// one wake-up and one write. The last event of the burst, its end, or a
// failure on the way wakes them.
void UsbLinkManager::SendMidi(OutgoingMidi& midi) {
  const bool owed = std::exchange(wakeOwed_, false);
  if (!IsEnabled() || ConnectionCount() == 0) {
    if (owed) WakeAll();
    return;
  }
  const bool defer = midi.MoreFollow();
  try {
    // Without the transport's encoding there is nothing to frame.
    if (settings_.encode == nullptr) {
      if (owed) WakeAll();
      return;
    }
    const auto packet = midi.Packet(settings_.encode);
    if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      if (owed) WakeAll();
      return;
    }
    std::lock_guard lock(mutex_);
    // A switch-off since the first look queues nothing.
    if (!enabled_.load()) return;
    for (auto& entry : connections_) {
      entry.second->Enqueue(packet.data(), static_cast<std::int32_t>(packet.size()), !defer);
    }
    wakeOwed_ = defer;
  } catch (...) {
    // A failed allocation or packet: the devices not yet served miss this
    // event; what is queued leaves now.
    wakeOwed_ = false;
    WakeAll();
  }
}

void UsbLinkManager::EndOfBurst() {
  if (std::exchange(wakeOwed_, false)) WakeAll();
}
