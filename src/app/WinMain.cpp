#include "app/WinMain.h"

#include <cstdlib>
#include <memory>

#include "analytics/AnalyticsClient.h"
#include "app/Maintenance.h"
#include "app/Shell.h"
#include "app/Tray.h"
#include "hub/WindowMessages.h"
#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"
#include "midi/PortManagement.h"
#include "midi/PortWatcher.h"
#include "osc/OSCManager.h"
#include "platform/Time.h"
#include "usb/UsbLinkManager.h"

namespace {

constexpr char kDefaultAnalyticsAppKey[] = "A-EU-5072806421";
constexpr std::int32_t kHeartbeatIntervalMs = 1'800'000;

// True when the bus library is there, the bus answers and the port exists.
bool PreparePort() {
  if (!IsPortLibraryAvailable()) return false;
  platform::Pause(kBusSettlePauseMs);
  return Bus().IsBusInstalled() != 0 && EnsurePort(Bus(), kDisplayName);
}

MidiPortLink* ConnectMidiPort(platform::WindowHandle window) {
  auto* link = new MidiPortLink(window, Bus());  // lives until the process ends
  platform::Pause(kBusSettlePauseMs);
  ConnectPort(*link, Bus(), kDisplayName, platform::Pause);
  platform::Pause(kBusSettlePauseMs);
  return link;
}

void StartOscService(platform::WindowHandle window) { gOscManager = new OSCManager(window); }

// The link tells the window when the menu's USB state changes.
void StartUsbLink(platform::WindowHandle window) {
  UsbLinkSettings settings;
  settings.stateWindow = window;
  gUsbLinkManager = new UsbLinkManager(gOscManager, settings);
}

// The App Key is a setting so that a deployment can change it or, with an
// empty value, turn usage reports off.
AnalyticsConfig BridgeAnalyticsConfig() {
  AnalyticsConfig config;
  const char* key = std::getenv("QUORVANE_ANALYTICS_APP_KEY");
  config.appKey = key ? key : kDefaultAnalyticsAppKey;
  const char* host = std::getenv("QUORVANE_ANALYTICS_HOST");
  config.host = host ? host : "";
  config.isDebug = false;
  config.flushIntervalMs = 0;
  config.heartbeatIntervalMs = kHeartbeatIntervalMs;
  return config;
}

void StartAnalytics() { AnalyticsClient::instance().start(BridgeAnalyticsConfig()); }

int RunMessageLoop() {
  platform::WindowMessage message;
  while (platform::GetWindowMessage(message)) platform::DispatchWindowMessage(message);
  return static_cast<int>(message.wParam);
}

int RunBridge() {
  if (platform::FindMessageWindow(kWindowClassName, kDisplayName)) return 0;

  platform::HoldTerminationRequests();
  platform::RegisterWindowClass(kWindowClassName, MainWindowProc);
  platform::CreateResult created = platform::CreateResult::Failed;
  platform::WindowHandle window = platform::CreateMessageWindow(kWindowClassName, kDisplayName, &created);
  if (window == nullptr) {
    if (created == platform::CreateResult::NameTaken) return 0;  // lost a start-up race to another instance
    ReportFatalError();
    return 1;
  }
  platform::RouteTerminationToWindow(window);

  if (!PreparePort()) {
    ReportFatalError();
    return 1;
  }
  gMidiPortLink = ConnectMidiPort(window);
  // Stopped before the process's own teardown begins, so it never calls into
  // a library or a log that is going away.
  auto portWatcher = std::make_unique<PortWatcher>(*gMidiPortLink, Bus(), kDisplayName);
  StartOscService(window);
  StartUsbLink(window);
  StartAnalytics();

  const int exitCode = RunMessageLoop();

  portWatcher.reset();
  AnalyticsClient::instance().stop();
  platform::UnregisterWindowClass(kWindowClassName);
  return exitCode;
}

}  // namespace

platform::WindowProcedure gDefaultWindowProcedure = platform::DefWindowProcedure;

int WinMain(const std::string& commandLine) {
  // Substring rules, case-sensitive; "--uninstall" does not contain "--install".
  if (commandLine.find("--uninstall") != std::string::npos) return UninstallPort(platform::Pause);
  if (commandLine.find("--install") != std::string::npos) return InstallPort(platform::Pause);
  return RunBridge();
}

platform::LRESULT MainWindowProc(platform::WindowHandle window, std::uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam) {
  switch (message) {
    case platform::WM_CREATE:
      AddTray(window);
      return 0;
    case platform::WM_CLOSE:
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
    case WM_MIDI_TO_PORT: {
      auto event = TakeMidiEvent(lParam);
      if (gMidiPortLink) WriteEventToPort(*gMidiPortLink, std::move(event));
      return 0;
    }
    case WM_MIDI_FROM_PORT: {
      auto event = TakeMidiEvent(lParam);
      SendMidiToPeers(*event);
      SendMidiToUsbDevices(*event);
      return 0;
    }
    default:
      return gDefaultWindowProcedure(window, message, wParam, lParam);
  }
}
