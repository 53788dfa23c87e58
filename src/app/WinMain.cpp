#include "app/WinMain.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "analytics/AnalyticsClient.h"
#include "app/AnalyticsSettings.h"
#include "app/CommandLine.h"
#include "app/ControlRequests.h"
#include "app/Maintenance.h"
#include "app/Shell.h"
#include "app/Tray.h"
#include "hub/Log.h"
#include "hub/MidiThreads.h"
#include "hub/Settings.h"
#include "hub/WindowMessages.h"
#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"
#include "midi/PortManagement.h"
#include "midi/PortWatcher.h"
#include "osc/MidiPacket.h"
#include "osc/OSCManager.h"
#include "platform/Console.h"
#include "platform/DebugLog.h"
#include "platform/MessageWindow.h"
#include "platform/Time.h"
#include "route/MidiRouter.h"
#include "route/WayOut.h"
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
    "  --version, -V show the version and exit\n"
    "\n"
    "Settings (environment variables or lines of the settings file; default in brackets):\n"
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
    "Values are read in any case. A value that is not understood is named once on stderr, with the\n"
    "values that are.\n"
    "\n"
    "The settings file holds one NAME=value a line (# starts a comment), read at start and never\n"
    "written: $XDG_CONFIG_HOME/quorvane-bridge/bridge.conf (by default ~/.config/quorvane-bridge/\n"
    "bridge.conf); on Windows %APPDATA%\\Quorvane Bridge\\bridge.conf. The environment wins over it;\n"
    "--status shows each setting in force and where it came from.\n"
    "\n"
    "For the systemd user unit: the settings file, or systemctl --user edit quorvane-bridge, then\n"
    "under [Service] one line per setting, e.g. Environment=QUORVANE_KEYS=off\n"
    "\n"
    "Exit code 0 on success, 3 when --status or --monitor finds no bridge running, 1 when the MIDI bus\n"
    "cannot be used or another user's process holds the name this user's bridge is found by, 2 when\n"
    "the command line is not understood (nothing is started then).\n";

// MIDI from the network waits in the router's queue for its writer thread,
// the one thread that writes into the port. What the port gives leaves from
// the bus library's own delivery thread where the library promises one that
// may wait, and otherwise from the router's delivery thread, which the
// library's callback feeds through a ring without waiting: one path to the
// network either way, and the window carries none of it.
MidiPortLink* ConnectMidiPort() {
  MidiRouter::Settings settings;
  settings.raise = &RaiseMidiThread;
  auto* router = new MidiRouter(&WriteEventToPort, settings);  // lives until the process ends
  const bool libraryThread = Bus().CallbackMayWait();
  auto* link = new MidiPortLink(Bus(), {&SendMidiFromPort, &EndMidiFromPortBurst},
                                libraryThread ? nullptr : &DeliverMidiFromPort);  // lives until the process ends
  gMidiPortLink = link;
  if (!libraryThread) {
    router->StartDelivery([](const std::uint8_t* bytes, std::size_t count, bool afterGap) {
      if (afterGap) gMidiPortLink->parser.Reset();
      gMidiPortLink->ParseMidiBytes(bytes, count);
    });
  }
  gMidiRouter.store(router, std::memory_order_release);
  platform::Pause(kBusSettlePauseMs);
  ConnectPort(*link, Bus(), kDisplayName, platform::Pause);
  platform::Pause(kBusSettlePauseMs);
  return link;
}

void StartOscService() { gOscManager = new OSCManager(); }

// The link notifies the window when the menu's USB state changes.
void StartUsbLink(platform::WindowHandle window) {
  UsbLinkSettings settings;
  settings.stateWindow = window;
  settings.encode = &BuildMidiPacket;
  gUsbLinkManager = new UsbLinkManager(gOscManager, settings);
}

// Each event read from the port goes to the UDP peers, then to the USB
// devices; the OSC packet both carry is made once. Published whole: the
// delivery thread may be sending already, and before this it had nobody to
// send to.
void OpenWayOut() {
  auto* wayOut = new WayOut();  // lives until the process ends
  wayOut->AddSink(*gOscManager);
  wayOut->AddSink(*gUsbLinkManager);
  gWayOut.store(wayOut, std::memory_order_release);
}

bool StartAnalytics() {
  const char* appKey = Setting("QUORVANE_ANALYTICS_APP_KEY");
  const char* host = Setting("QUORVANE_ANALYTICS_HOST");
  const char* doNotTrack = Setting("DO_NOT_TRACK");
  for (const std::string& problem : AnalyticsSettingsProblems(appKey, host, doNotTrack)) {
    LogDegraded("analytics-setting " + problem, problem);
  }
  const AnalyticsConfig config = BridgeAnalyticsConfig(appKey, host, doNotTrack);
  const bool started = AnalyticsClient::instance().start(config);
  if (started) LogInfo(UsageReportsOnText(config));
  return started;
}

int RunMessageLoop() {
  platform::WindowMessage message;
  while (platform::GetWindowMessage(message)) platform::DispatchWindowMessage(message);
  // The message that ends the loop carries the argument of PostQuitMessage in wParam, so WM_CLOSE
  // leads to exit code 0.
  return static_cast<int>(message.wParam);
}

// A second start changes nothing, but says which process is the bridge, so
// that a user who sees no new window knows where it went.
int LeaveToRunningInstance(std::uint32_t processId) {
  platform::WriteDebugLine(std::string(kDisplayName) + " is already running for this user (process " +
                           std::to_string(processId) + "); this start changes nothing.");
  return 0;
}

// Another user's process, or one that never answers, holds the name by which
// this user's bridge is found: this user's bridge cannot be made known, and
// must not run unseen beside it.
int RefuseHeldName(const platform::WindowHolder& holder) {
  std::string holderText = "a process that does not answer";
  if (holder.kind == platform::WindowHolder::Kind::OtherUser) {
    holderText = "a process of another user (" + holder.user +
                 (holder.processId != 0 ? ", process " + std::to_string(holder.processId) : "") + ")";
  }
  LogDegraded("window-name", "cannot start: " + holderText + " holds the name by which this user's bridge is found (" +
                                 holder.name + "); the bridge can start once it has let the name go");
  return 1;
}

// Made once the name is free. A bridge that won a start-up race holds the
// name a moment before it answers, and one that is ending a moment after it
// stopped answering, so a taken name is tried again for a while. The
// window, or null with the exit code.
platform::WindowHandle CreateBridgeWindow(int& exitCode) {
  constexpr int kAttempts = 100;
  constexpr int kPauseMs = 20;
  platform::WindowHolder holder;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::CreateResult created = platform::CreateResult::Failed;
    platform::WindowHandle window = platform::CreateMessageWindow(kWindowClassName, kDisplayName, &created);
    if (window != nullptr) return window;
    if (created != platform::CreateResult::NameTaken) {
      ReportFatalError();
      exitCode = 1;
      return nullptr;
    }
    holder = platform::FindWindowHolder(kWindowClassName, kDisplayName);
    if (holder.kind == platform::WindowHolder::Kind::ThisUser) {
      exitCode = LeaveToRunningInstance(holder.processId);
      return nullptr;
    }
    if (holder.kind == platform::WindowHolder::Kind::OtherUser) break;
    platform::Pause(kPauseMs);
  }
  exitCode = RefuseHeldName(holder);
  return nullptr;
}

// Said by the bridge alone: the bus library reads the same file and keeps
// quiet about it.
void ReportSettingsFile() {
  for (const std::string& problem : Settings().Problems()) LogDegraded("settings-file " + problem, problem);
  if (Settings().FileRead()) LogInfo("settings read from " + Settings().Path());
}

int RunBridge() {
  const platform::WindowHolder holder = platform::FindWindowHolder(kWindowClassName, kDisplayName);
  if (holder.kind == platform::WindowHolder::Kind::ThisUser) return LeaveToRunningInstance(holder.processId);
  if (holder.kind == platform::WindowHolder::Kind::OtherUser) return RefuseHeldName(holder);

  platform::HoldTerminationRequests();
  ReportSettingsFile();
  platform::RegisterWindowClass(kWindowClassName, MainWindowProc);
  platform::SetControlHandler(AnswerControlRequest);
  int exitCode = 0;
  platform::WindowHandle window = CreateBridgeWindow(exitCode);
  if (window == nullptr) return exitCode;
  platform::RouteTerminationToWindow(window);

  const PortProblem problem = PreparePort(kDisplayName, platform::Pause);
  if (problem != PortProblem::None) {
    ReportFatalError(problem);
    return 1;
  }
  ConnectMidiPort();
  // Stopped before the process's own teardown begins, so it never calls into
  // a library or a log that is going away.
  auto portWatcher = std::make_unique<PortWatcher>(*gMidiPortLink, Bus(), kDisplayName);
  StartOscService();
  StartUsbLink(window);
  OpenWayOut();
  MarkBridgeRunning(StartAnalytics());

  exitCode = RunMessageLoop();

  portWatcher.reset();
  AnalyticsClient::instance().stop();
  platform::UnregisterWindowClass(kWindowClassName);
  return exitCode;
}

}  // namespace

platform::WindowProcedure gDefaultWindowProcedure = platform::DefWindowProcedure;

int WinMain(const std::string& commandLine) {
  const Command command = ParseCommandLine(commandLine);
  switch (command.mode) {
    case CommandMode::NotUnderstood:
      platform::WriteErrorToConsole("quorvane-bridge: \"" + command.notUnderstood +
                                    "\" is not understood; nothing was started.\n\n" + kUsageText);
      return 2;
    case CommandMode::Help:
      platform::WriteToConsole(kUsageText);
      return 0;
    case CommandMode::Version:
      platform::WriteToConsole(std::string(kDisplayName) + " " + QUORVANE_VERSION + "\n");
      return 0;
    case CommandMode::Status:
      return AskStatus(command.json);
    case CommandMode::Monitor:
      return RunMonitor();
    case CommandMode::Uninstall:
      return UninstallPort(platform::Pause);
    case CommandMode::Install:
      return InstallPort(platform::Pause);
    case CommandMode::Run:
      break;
  }
  return RunBridge();
}

platform::LRESULT MainWindowProc(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam) {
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
