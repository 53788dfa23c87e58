#include "midi/PortManagement.h"

#include <cstdint>

#include "app/Shell.h"
#include "midi/MidiEvent.h"

bool EnsurePort(const BusFunctions& bus) {
  if (bus.GetPortIndexByName(kPortId, kDisplayName) >= 0) return true;
  std::int32_t index = -1;
  return bus.AddPort(kPortId, kDisplayName, kDisplayName, &index) == 0;
}

void ConnectPort(MidiPortLink& link, const BusFunctions& bus, PauseFunction pause) {
  link.connection = 0;
  std::int32_t status = BMIDI_FAILED;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const std::int32_t index = bus.GetPortIndexByName(kPortId, kDisplayName);
    if (index < 0) {
      bus.RemovePort(kPortId, -1);
      return;
    }
    status = bus.Connect(kPortId, index, 3, OnPortData, &link, &link.connection);
    if (status != BMIDI_BUSY && status != BMIDI_NO_SERVER) break;
    pause(kConnectRetryPauseMs);
  }
  if (status != BMIDI_OK) {
    link.connection = 0;
    bus.RemovePort(kPortId, -1);
  }
}

int InstallPort(PauseFunction pause) {
  CloseRunningInstance();
  if (!IsPortLibraryAvailable()) {
    ReportFatalError();
    return 1;
  }
  pause(50);
  if (Bus().IsBusInstalled() == 0 || !EnsurePort(Bus())) {
    ReportFatalError();
    return 1;
  }
  return 0;
}

int UninstallPort(PauseFunction pause) {
  CloseRunningInstance();
  if (!IsPortLibraryAvailable()) return 1;
  pause(50);
  if (Bus().IsBusInstalled() == 0) return 1;
  Bus().RemovePort(kPortId, -1);
  return 0;
}
