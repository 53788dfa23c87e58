/*
 * Gives the other modules their shared dealings with the user and with a bridge that already runs.
 * A PortProblem becomes a line that names cause and cure, and the fatal error box is shown unless
 * the bus library itself can tell the cause. CloseRunningInstance finds the other bridge by the
 * window class and title that Shell.h defines.
 */
#include "app/Shell.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub/Log.h"
#include "hub/Settings.h"
#include "midi/BusBinding.h"
#include "platform/DynamicLibrary.h"
#include "platform/FatalError.h"
#include "platform/MessageWindow.h"

void ReportFatalError() { platform::ShowFatalError(kFatalErrorText, kDisplayName); }

namespace {

// This project's own bus library (it says which server it reaches) knows
// why no server answers or the port cannot be added, and the cure is to
// start that server or to make its registry writable, not to reinstall.
bool CauseIsKnownToTheBus(PortProblem problem) {
  // The library is tested before its function table is looked at; GetServerKind is null in a bus
  // library that does not offer it.
  return (problem == PortProblem::BusNotAnswering || problem == PortProblem::PortNotAdded) &&
         IsPortLibraryAvailable() && Bus().GetServerKind != nullptr;
}

}  // namespace

void ReportFatalError(PortProblem problem) {
  // The box asks for a reinstallation, which would mislead where a server or a registry is at
  // fault; those cases get the log line alone.
  if (!CauseIsKnownToTheBus(problem)) ReportFatalError();
  if (problem != PortProblem::None) LogDegraded("port-problem", DescribePortProblem(problem));
}

std::string DescribePortProblem(PortProblem problem) {
  switch (problem) {
    case PortProblem::None:
      return "";
    case PortProblem::LibraryMissing:
      return std::string("the MIDI bus library ") + BusLibraryName() +
             " cannot be loaded; it is looked for through the executable's RUNPATH, beside the executable (" +
             platform::DynamicLibrary::ExecutableDirectory() +
             ") and on the system's library path: reinstall the bridge together with its library";
    case PortProblem::BusNotAnswering: {
      // CauseIsKnownToTheBus also proves that GetServerKind is not null, so it has to stay on the
      // left.
      if (CauseIsKnownToTheBus(problem) && Bus().GetServerKind() == BMIDI_SERVER_PIPEWIRE) {
        return "PipeWire is not running: the bridge runs with PipeWire's JACK library (under pw-jack, or where it "
               "is the system's), and PipeWire does not answer: start it (systemctl --user start pipewire "
               "wireplumber) and start the bridge again";
      }
      const char* server = Setting("JACK_DEFAULT_SERVER");
      // An unset and an empty setting both read as "default".
      return std::string("no JACK server answers (server \"") + (server && *server ? server : "default") +
             "\"): start one (jackd, or QjackCtl), or run the bridge under PipeWire's JACK: pw-jack quorvane-bridge";
    }
    case PortProblem::PortNotRemoved:
      // The registry is named only if the library is there and explains removals; otherwise no
      // cause is claimed.
      if (!IsPortLibraryAvailable() || !Bus().ExplainsRemoval()) return "the MIDI bus refused to remove it";
      return "its registry (bmidi/ports under $XDG_STATE_HOME, by default ~/.local/state) cannot be written";
    case PortProblem::PortNotAdded:
      return std::string("the bus refused to add the port \"") + kDisplayName +
             "\": its registry (bmidi/ports under $XDG_STATE_HOME, by default ~/.local/state) cannot be written";
  }
  return "";
}

void CloseRunningInstance() {
  std::uint32_t running = 0;
  // The process number is fetched before the close, while there is still a window to ask.
  if (!platform::FindMessageWindow(kWindowClassName, kDisplayName, &running)) return;
  if (platform::CloseWindowInOtherProcess(kWindowClassName, kDisplayName)) {
    LogAction("closed the running bridge (process " + std::to_string(running) + ")");
  }
}
