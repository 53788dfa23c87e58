#include "app/WinMain.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "analytics/AnalyticsClient.h"
#include "app/AnalyticsSettings.h"
#include "app/ControlRequests.h"
#include "app/Maintenance.h"
#include "app/Shell.h"
#include "app/Tray.h"
#include "hub/Log.h"
#include "hub/MidiThreads.h"
#include "hub/WayOut.h"
#include "hub/WindowMessages.h"
#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"
#include "midi/PortManagement.h"
#include "midi/PortWatcher.h"
#include "osc/MidiPacket.h"
#include "osc/OSCManager.h"
#include "platform/Console.h"
#include "platform/DebugLog.h"
#include "platform/Time.h"
#include "usb/UsbLinkManager.h"

namespace {

constexpr char kUsageText[] =
    "Usage: quorvane-bridge [--install | --uninstall | --status [--json] | --monitor | --help | --version]\n"
    "Relays MIDI between the MIDI port \"Quorvane Bridge\" and control-surface apps speaking OSC\n"
    "(UDP port 12101 in, 12102 out; USB to iOS devices through usbmuxd).\n"
    "\n"
    "  (no option)   start the bridge; it runs until closed (Ctrl-C, SIGTERM, SIGHUP)\n"
    "  --install     close a running bridge, add the port to the MIDI bus's registry, exit\n"
    "  --uninstall   close a running bridge, remove the port from the registry, exit\n"
    "  --status      show what the running bridge is connected to and what it has counted, exit\n"
    "                (exit code 3 when no bridge runs for this user); --json: as one JSON object\n"
    "  --monitor     show each MIDI message the running bridge relays, both ways, until Ctrl-C\n"
    "  --help, -h    show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Settings (environment variables; default in brackets):\n"
    "  QUORVANE_PEERS              [unset: loopback and own networks] any: accept every sender\n"
    "  QUORVANE_PEER_NETWORKS      [unset] accept only these networks, e.g. 192.168.1.0/24,10.8.0.0/16\n"
    "  QUORVANE_KEYS               [on] off, 0, no or false: ignore \"/key\" (remote key presses)\n"
    "  QUORVANE_LOG                [unset: only what keeps the bridge from working fully]\n"
    "                              info: also what it connects to; debug: also the usage reports' lines\n"
    "  QUORVANE_REALTIME           [on] off, 0, no or false: the threads carrying notes from the network\n"
    "                              to the port stay at normal priority (else the lowest realtime one)\n"
    "  DO_NOT_TRACK                [unset] any value but empty, 0, false, no, off: no usage reports\n"
    "  QUORVANE_ANALYTICS_APP_KEY  [A-EU-5072806421] the usage-report key; empty: no usage reports\n"
    "  QUORVANE_ANALYTICS_HOST     [unset] base URL of your own report service (key region SH)\n"
    "  JACK_DEFAULT_SERVER         [default] the JACK server to join\n"
    "  BMIDI_REALTIME_DELIVERY     [on] off, 0, no or false: the bus library's delivery thread, which sends\n"
    "                              the port's notes on, stays at normal priority (else just below a realtime\n"
    "                              JACK server's threads, or the lowest realtime priority)\n"
    "  BMIDI_PROCESS_STATS         [unset] a file: at exit the bus library adds to it how long its JACK\n"
    "                              callback took per period (for measuring)\n"
    "  BMIDI_WRITE_TIMING          [timed] timed: each note reaches the port one period after it arrived,\n"
    "                              keeping the rhythm; immediate: at the next period's start, half a\n"
    "                              period less latency on average, up to a period of jitter\n"
    "  BMIDI_LATENCY_PERIODS       [1] 2 to 8: timed notes reach the port that many periods after they\n"
    "                              arrived; on a busy computer 2 keeps the rhythm, one period later\n"
    "A value that is not understood is named once on stderr, with the values that are.\n"
    "\n"
    "For the systemd user unit: systemctl --user edit quorvane-bridge, then under [Service] one line\n"
    "per setting, e.g. Environment=QUORVANE_KEYS=off\n"
    "\n"
    "Exit code 0 on success, 3 when --status or --monitor finds no bridge running, 1 when the MIDI bus\n"
    "cannot be used.\n";

bool HasWord(const std::string& commandLine, const std::string& word) {
  for (std::string::size_type at = commandLine.find(word); at != std::string::npos;
       at = commandLine.find(word, at + 1)) {
    const auto end = at + word.size();
    if ((at == 0 || commandLine[at - 1] == ' ') && (end == commandLine.size() || commandLine[end] == ' ')) return true;
  }
  return false;
}

// Where the bus library's thread is its own for the port, with a queue in
// front of it, that thread sends what the port gives straight to the
// network: one thread fewer to wake between the port and the peers. A
// library that promises no such thread gets the events posted to the window.
ParsedEventRoute RouteFromPort(const BusFunctions& bus) {
  if (bus.CallbackMayWait()) return {&SendMidiFromPortNow, &EndMidiFromPortBurst};
  return {};
}

MidiPortLink* ConnectMidiPort(platform::WindowHandle window) {
  auto* link = new MidiPortLink(window, Bus(), RouteFromPort(Bus()));  // lives until the process ends
  platform::Pause(kBusSettlePauseMs);
  ConnectPort(*link, Bus(), kDisplayName, platform::Pause);
  platform::Pause(kBusSettlePauseMs);
  return link;
}

void StartOscService(platform::WindowHandle window) { gOscManager = new OSCManager(window); }

// The link notifies the window when the menu's USB state changes.
void StartUsbLink(platform::WindowHandle window) {
  UsbLinkSettings settings;
  settings.stateWindow = window;
  gUsbLinkManager = new UsbLinkManager(gOscManager, settings);
}

// Each event read from the port is encoded once; the same bytes go to the
// UDP peers, then to the USB devices. Published whole: the bus library's
// thread may be sending already, and before this it had nobody to send to.
void OpenWayOut() {
  auto* wayOut = new WayOut(&BuildMidiPacket);  // lives until the process ends
  wayOut->AddSink(*gOscManager);
  wayOut->AddSink(*gUsbLinkManager);
  gWayOut.store(wayOut, std::memory_order_release);
}

bool StartAnalytics() {
  return AnalyticsClient::instance().start(BridgeAnalyticsConfig(
      std::getenv("QUORVANE_ANALYTICS_APP_KEY"), std::getenv("QUORVANE_ANALYTICS_HOST"), std::getenv("DO_NOT_TRACK")));
}

int RunMessageLoop() {
  platform::WindowMessage message;
  while (platform::GetWindowMessage(message)) platform::DispatchWindowMessage(message);
  return static_cast<int>(message.wParam);
}

// A second start changes nothing, but says which process is the bridge, so
// that a user who sees no new window knows where it went.
int LeaveToRunningInstance(std::uint32_t processId) {
  platform::WriteDebugLine(std::string(kDisplayName) + " is already running for this user (process " +
                           std::to_string(processId) + "); this start changes nothing.");
  return 0;
}

// The instance that won a start-up race holds the name a moment before it
// answers on it.
int LeaveAfterLostRace() {
  constexpr int kAttempts = 20;
  constexpr int kPauseMs = 10;
  std::uint32_t running = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (platform::FindMessageWindow(kWindowClassName, kDisplayName, &running)) return LeaveToRunningInstance(running);
    platform::Pause(kPauseMs);
  }
  return 0;  // it ended meanwhile: nothing runs, and nothing to report
}

int RunBridge() {
  std::uint32_t running = 0;
  if (platform::FindMessageWindow(kWindowClassName, kDisplayName, &running)) return LeaveToRunningInstance(running);

  platform::HoldTerminationRequests();
  RegisterMidiHandlers();
  platform::RegisterWindowClass(kWindowClassName, MainWindowProc);
  platform::SetControlHandler(AnswerControlRequest);
  platform::CreateResult created = platform::CreateResult::Failed;
  platform::WindowHandle window = platform::CreateMessageWindow(kWindowClassName, kDisplayName, &created);
  if (window == nullptr) {
    if (created == platform::CreateResult::NameTaken) return LeaveAfterLostRace();
    ReportFatalError();
    return 1;
  }
  platform::RouteTerminationToWindow(window);

  const PortProblem problem = PreparePort(kDisplayName, platform::Pause);
  if (problem != PortProblem::None) {
    ReportFatalError(problem);
    return 1;
  }
  gMidiPortLink = ConnectMidiPort(window);
  // Stopped before the process's own teardown begins, so it never calls into
  // a library or a log that is going away.
  auto portWatcher = std::make_unique<PortWatcher>(*gMidiPortLink, Bus(), kDisplayName);
  StartOscService(window);
  StartUsbLink(window);
  OpenWayOut();
  MarkBridgeRunning(StartAnalytics());
  // After every thread of the start-up is running: they keep their priority.
  RaiseMidiThread("window thread");

  const int exitCode = RunMessageLoop();

  portWatcher.reset();
  AnalyticsClient::instance().stop();
  platform::UnregisterWindowClass(kWindowClassName);
  return exitCode;
}

}  // namespace

platform::WindowProcedure gDefaultWindowProcedure = platform::DefWindowProcedure;

void RegisterMidiHandlers() { SetMidiHandlers({&WriteEventToPort, &SendMidiFromPort}); }

int WinMain(const std::string& commandLine) {
  // Asking for help or the version changes nothing, so these win over every
  // other switch; they count only as whole words.
  if (HasWord(commandLine, "--help") || HasWord(commandLine, "-h")) {
    platform::WriteToConsole(kUsageText);
    return 0;
  }
  if (HasWord(commandLine, "--version")) {
    platform::WriteToConsole(std::string(kDisplayName) + " " + QUORVANE_VERSION + "\n");
    return 0;
  }
  // Questions to the running bridge change nothing either.
  if (HasWord(commandLine, "--status")) return AskStatus(HasWord(commandLine, "--json"));
  if (HasWord(commandLine, "--monitor")) return RunMonitor();
  // Substring rules, case-sensitive; "--uninstall" does not contain "--install".
  if (commandLine.find("--uninstall") != std::string::npos) return UninstallPort(platform::Pause);
  if (commandLine.find("--install") != std::string::npos) return InstallPort(platform::Pause);
  return RunBridge();
}

platform::LRESULT MainWindowProc(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam) {
  // MIDI goes from the hub straight to the handlers set at start-up.
  if (DispatchMidiMessage(message, lParam)) return 0;
  switch (message) {
    case platform::WM_CREATE:
      AddTray(window);
      return 0;
    case platform::WM_CLOSE:
      if (lParam == platform::kCloseFromOtherProcess) {
        LogAction("closed at the request of another process of this user (quorvane-bridge --install or --uninstall)");
      }
      RemoveTray(window);
      platform::PostQuitMessage(0);
      return gDefaultWindowProcedure(window, message, wParam, lParam);
    case platform::WM_ENDSESSION:
      if (wParam != 0) AnalyticsClient::instance().stop();
      return 0;
    case platform::WM_COMMAND:
      return OnCommand(window, static_cast<std::uint16_t>(wParam & 0xFFFF));
    case platform::WM_INITMENUPOPUP:
    case WM_MENU_DONE:
      return 0;
    case WM_TRAY_NOTIFY:
      return OnTrayNotify(window, lParam);
    case WM_USB_STATE_CHANGED:
      platform::TrayMenuChanged(window);
      return 0;
    default:
      return gDefaultWindowProcedure(window, message, wParam, lParam);
  }
}
