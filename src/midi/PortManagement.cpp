#include "midi/PortManagement.h"

#include <cstdint>

bool EnsurePort(const BusFunctions& bus, const char* displayName) {
  if (bus.GetPortIndexByName(kPortId, displayName) >= 0) return true;
  std::int32_t index = -1;
  return bus.AddPort(kPortId, displayName, displayName, &index) == 0;
}

void ConnectPort(MidiPortLink& link, const BusFunctions& bus, const char* displayName, PauseFunction pause) {
  link.connection = 0;
  std::uint64_t handle = 0;
  std::int32_t status = BMIDI_FAILED;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const std::int32_t index = bus.GetPortIndexByName(kPortId, displayName);
    if (index < 0) {
      bus.RemovePort(kPortId, -1);
      return;
    }
    status = bus.Connect(kPortId, index, kConnectModeBothWays, OnPortData, &link, &handle);
    if (status != BMIDI_BUSY && status != BMIDI_NO_SERVER) break;
    pause(kConnectRetryPauseMs);
  }
  if (status != BMIDI_OK) {
    link.connection = 0;
    bus.RemovePort(kPortId, -1);
    return;
  }
  link.connection = handle;
}
