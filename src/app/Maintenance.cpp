#include "app/Maintenance.h"

#include "app/Shell.h"

int InstallPort(PauseFunction pause) {
  CloseRunningInstance();
  if (!IsPortLibraryAvailable()) {
    ReportFatalError();
    return 1;
  }
  pause(kBusSettlePauseMs);
  if (Bus().IsBusInstalled() == 0 || !EnsurePort(Bus(), kDisplayName)) {
    ReportFatalError();
    return 1;
  }
  return 0;
}

int UninstallPort(PauseFunction pause) {
  CloseRunningInstance();
  if (!IsPortLibraryAvailable()) return 1;
  pause(kBusSettlePauseMs);
  if (Bus().IsBusInstalled() == 0) return 1;
  Bus().RemovePort(kPortId, -1);
  return 0;
}
