/*
 * Registers the port on the MIDI bus or removes it, for the maintenance modes of the command line.
 * Both ways close a running bridge first, then check that the bus can be used, and only then
 * report success or failure on the log and as exit code 0 or 1.
 */
#include "app/Maintenance.h"

#include "app/Shell.h"
#include "hub/Log.h"

int InstallPort(PauseFunction pause) {
  CloseRunningInstance();
  const PortProblem problem = PreparePort(kDisplayName, pause);
  if (problem != PortProblem::None) {
    ReportFatalError(problem);
    return 1;
  }
  LogAction(std::string("the port \"") + kDisplayName +
            "\" is registered on the MIDI bus; music software sees it while a bridge runs");
  return 0;
}

// Fails without the error box, but says why on the log.
int UninstallPort(PauseFunction pause) {
  CloseRunningInstance();
  PortProblem problem = PortProblem::None;
  // Checked first, because the question to the bus below is a call into that library.
  if (!IsPortLibraryAvailable()) {
    problem = PortProblem::LibraryMissing;
  } else {
    pause(kBusSettlePauseMs);
    if (Bus().IsBusInstalled() == 0) problem = PortProblem::BusNotAnswering;
  }
  if (problem != PortProblem::None) {
    LogDegraded("port-problem", "the port cannot be removed: " + DescribePortProblem(problem));
    return 1;
  }
  switch (RemovePortFromBus(Bus(), kDisplayName)) {
    case Removal::Removed:
      LogAction(std::string("the port \"") + kDisplayName + "\" is removed from the MIDI bus");
      return 0;
    // Counts as success, so that removing the port twice does no harm.
    case Removal::NotRegistered:
      LogAction(std::string("the port \"") + kDisplayName + "\" was not registered on the MIDI bus: nothing to remove");
      return 0;
    case Removal::Refused:
      break;
  }
  LogDegraded("port-problem", "the port cannot be removed: " + DescribePortProblem(PortProblem::PortNotRemoved));
  return 1;
}
