/*
 * Puts the bridge's port on the bus, connects a link to it and takes it off again. PreparePort
 * comes first, since it settles whether the library is bound and the port exists; ConnectPort then
 * looks the port up and retries for a while. A failed connect asks the bus to remove the port and
 * leaves link.connection at 0, on which the writer drops its events.
 */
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

std::string PortNotConnectedText(const char* displayName, std::int32_t status) {
  const std::string port = std::string("the MIDI port \"") + displayName + "\"";
  const std::string without = ": the bridge runs without MIDI";
  switch (status) {
    case BMIDI_BUSY:
      // The instance check sees only bridges of this user in this network
      // namespace; a JACK server is shared wider than that.
      return port +
             " is held on the JACK server by another client of that name, for example a bridge started in "
             "another network namespace or container, or by another user" +
             without + "; end that one and start this bridge again";
    case BMIDI_NO_SERVER:
      return port + " could not be connected: the JACK server stopped answering" + without;
    default:
      return port + " could not be connected (the bus library answered " + std::to_string(status) + ")" + without;
  }
}

void ConnectPort(MidiPortLink& link, const BusFunctions& bus, const char* displayName, PauseFunction pause) {
  link.connection = 0;
  std::uint64_t handle = 0;
  std::int32_t status = BMIDI_FAILED;
  // Sixty attempts with a pause of 50 ms after each failed one wait up to about 3 s in all,
  // besides the calls themselves.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    // Asked afresh at each attempt, as the port may vanish during the pauses.
    const std::int32_t index = bus.GetPortIndexByName(kPortId, displayName);
    if (index < 0) {
      bus.RemovePort(kPortId, -1);
      LogDegraded("port", std::string("the MIDI port \"") + displayName +
                              "\" vanished from the bus: the bridge runs without MIDI");
      return;
    }
    // The bus gives &link back to OnPortData as user, so link has to outlive the connection.
    status = bus.Connect(kPortId, index, kConnectModeBothWays, OnPortData, &link, &handle);
    // Only these two answers are worth another attempt; success and any other error leave the
    // loop.
    if (status != BMIDI_BUSY && status != BMIDI_NO_SERVER) break;
    pause(kConnectRetryPauseMs);
  }
  // Also reached when the attempts ran out, with the last answer still in status for the message.
  if (status != BMIDI_OK) {
    link.connection = 0;
    bus.RemovePort(kPortId, -1);
    LogDegraded("port", PortNotConnectedText(displayName, status));
    return;
  }
  link.connection = handle;
  LogInfo(std::string("connected to the MIDI port \"") + displayName + "\"");
}
