#include "midi/PortManagement.h"

#include <cstdint>
#include <string>

#include "hub/Log.h"

bool EnsurePort(const BusFunctions& bus, const char* displayName) {
  if (bus.GetPortIndexByName(kPortId, displayName) >= 0) return true;
  std::int32_t index = -1;
  return bus.AddPort(kPortId, displayName, displayName, &index) == 0;
}

PortProblem PreparePort(const char* displayName, PauseFunction pause) {
  if (!IsPortLibraryAvailable()) return PortProblem::LibraryMissing;
  pause(kBusSettlePauseMs);
  if (Bus().IsBusInstalled() == 0) return PortProblem::BusNotAnswering;
  return EnsurePort(Bus(), displayName) ? PortProblem::None : PortProblem::PortNotAdded;
}

Removal RemovePortFromBus(const BusFunctions& bus, const char* displayName) {
  const std::int32_t result = bus.RemovePort(kPortId, -1);
  if (result == BMIDI_OK) return Removal::Removed;
  if (bus.ExplainsRemoval()) return result == BMIDI_NOT_REGISTERED ? Removal::NotRegistered : Removal::Refused;
  return bus.GetPortIndexByName(kPortId, displayName) >= 0 ? Removal::Refused : Removal::NotRegistered;
}

void ConnectPort(MidiPortLink& link, const BusFunctions& bus, const char* displayName, PauseFunction pause) {
  link.connection = 0;
  std::uint64_t handle = 0;
  std::int32_t status = BMIDI_FAILED;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const std::int32_t index = bus.GetPortIndexByName(kPortId, displayName);
    if (index < 0) {
      bus.RemovePort(kPortId, -1);
      LogDegraded("port", std::string("the MIDI port \"") + displayName +
                              "\" vanished from the bus: the bridge runs without MIDI");
      return;
    }
    status = bus.Connect(kPortId, index, kConnectModeBothWays, OnPortData, &link, &handle);
    if (status != BMIDI_BUSY && status != BMIDI_NO_SERVER) break;
    pause(kConnectRetryPauseMs);
  }
  if (status != BMIDI_OK) {
    link.connection = 0;
    bus.RemovePort(kPortId, -1);
    LogDegraded("port", std::string("the MIDI port \"") + displayName + "\" could not be connected (status " +
                            std::to_string(status) + "): the bridge runs without MIDI");
    return;
  }
  link.connection = handle;
  LogInfo(std::string("connected to the MIDI port \"") + displayName + "\"");
}
