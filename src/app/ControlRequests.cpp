/*
 * Holds both ends of the control channel. In the running bridge, AnswerControlRequest parses a
 * request and replies with a freshly gathered status or with a stream of monitor lines. In the
 * asking process, Ask sends the request to the bridge's window, prints what comes back and turns
 * the outcome into an exit code. MarkBridgeRunning has to come after the process-wide pointers are
 * set, because until then a request only gets the answer that the bridge is starting.
 */
#include "app/ControlRequests.h"

#include <atomic>
#include <chrono>
#include <string>

#include "app/Shell.h"
#include "hub/MidiMonitor.h"
#include "hub/Settings.h"
#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"
#include "osc/OSCManager.h"
#include "platform/Console.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Time.h"
#include "report/ControlRequest.h"
#include "report/MonitorLine.h"
#include "report/StatusReport.h"
#include "usb/UsbLinkManager.h"

namespace {

std::atomic<bool> gRunning{false};
std::atomic<bool> gUsageReports{false};
// Taken during static initialisation, so the running time counts from the start of the process,
// not from MarkBridgeRunning.
const platform::MonotonicClock::time_point gStarted = platform::MonotonicClock::now();

constexpr char kNotRunning[] = "Quorvane Bridge is not running\n";
constexpr int kNotRunningExitCode = 3;
// A status is gathered in a few milliseconds; a bridge silent this long is
// not answering.
constexpr int kStatusWaitMs = 10000;
constexpr char kAnotherMonitor[] = "Another monitor is attached to Quorvane Bridge; one at a time\n";
// How long the monitor waits for lines before it looks again; also how soon
// it notices that its asker has gone.
constexpr int kMonitorWaitMs = 50;
// A write of the monitor takes at most this many lines, so a burst never
// builds one huge text.
constexpr int kMonitorLinesPerWrite = 512;

// The answer of --status --json where there is no status to give: an object
// with the state, and `more` (members) where there is more to say.
std::string StateJson(const char* state, const std::string& more = "") {
  // With "starting" and "\"processId\":42" this gives {"state":"starting","processId":42}. Nothing
  // is escaped here, so `state` must be a plain word and `more` finished JSON members.
  return std::string("{\"state\":\"") + state + "\"" + (more.empty() ? "" : "," + more) + "}\n";
}

// Empty lines are dropped and a last line without a line feed still counts: "a\n\nb" gives "a" and
// "b". The text must not be null.
std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += *c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The result has three levels: not connected, with the problem in words; connected but not
// `known`, when the library has no GetStatus or it fails; and connected with every detail filled
// in.
PortStatus GatherPort() {
  PortStatus port;
  // Read once, so that all the questions below concern the same connection even if the link is
  // replaced meanwhile.
  const std::uint64_t connection = gMidiPortLink ? gMidiPortLink->connection.load() : 0;
  const BusFunctions& bus = Bus();
  if (connection == 0) {
    port.problem = "not connected to the MIDI bus (no JACK server answers, or the port is being connected again)";
    return port;
  }
  if (bus.GetState && bus.GetState(connection) == BMIDI_NO_SERVER) {
    port.problem = "the JACK server went away; the port is connected again once one answers";
    return port;
  }
  port.connected = true;
  if (!bus.GetStatus) return port;
  // Zeroed first, so a field the library leaves alone reads as 0 or as empty text.
  BMIDI_Status reported{};
  reported.size = sizeof reported;
  if (bus.GetStatus(connection, &reported) != BMIDI_OK) return port;
  port.known = true;
  port.server = reported.server;
  port.pipewire = reported.pipewire != 0;
  port.sampleRate = reported.sampleRate;
  port.period = reported.period;
  port.writeTiming = reported.writeTiming == 1 ? "immediate" : "timed";
  port.inPort = reported.inPort;
  port.outPort = reported.outPort;
  port.inConnections = Lines(reported.inConnections);
  port.outConnections = Lines(reported.outConnections);
  port.droppedIncoming = reported.droppedIncoming;
  port.droppedOutgoing = reported.droppedOutgoing;
  port.late = reported.lateOutgoing;
  port.fullPeriods = reported.fullPeriods;
  port.xruns = reported.xruns;
  return port;
}

// Only one monitor can be attached, so each successful Attach needs its Detach. The loop is left
// by break alone, which brings both of its ways out, and a failed first write, to the Detach at
// the end.
void ServeMonitor(platform::ControlReply& reply) {
  if (!gMidiMonitor.Attach()) {
    reply.Write(kAnotherMonitor);
    return;
  }
  if (reply.Write("Monitoring Quorvane Bridge (times in UTC); Ctrl-C ends\n")) {
    std::uint64_t toldDropped = 0;
    std::string lines;
    for (;;) {
      lines.clear();
      MonitorEntry entry;
      int taken = 0;
      while (taken < kMonitorLinesPerWrite && gMidiMonitor.Take(entry)) {
        lines += MonitorLine(entry);
        ++taken;
      }
      // Dropped is a running total, so only the growth since the last notice is told: a total that
      // goes from 5 to 12 writes 7 messages.
      const std::uint64_t dropped = gMidiMonitor.Dropped();
      if (dropped != toldDropped) {
        lines += "... " + MessagesText(dropped - toldDropped) + " not shown: the monitor did not keep up\n";
        toldDropped = dropped;
      }
      if (!lines.empty() && !reply.Write(lines)) break;
      // A full batch of 512 goes straight round again, as more may be queued. Otherwise
      // StillWanted both paces the loop and ends it once the asker has gone.
      if (taken < kMonitorLinesPerWrite && !reply.StillWanted(kMonitorWaitMs)) break;
    }
  }
  gMidiMonitor.Detach();
}

}  // namespace

void MarkBridgeRunning(bool usageReports) {
  // Stored before gRunning, so that a thread which sees the bridge running also sees the right
  // value here.
  gUsageReports.store(usageReports);
  gRunning.store(true);
}

// Each subsystem fills in its own part; a manager that does not exist leaves its fields at their
// defaults.
BridgeStatus GatherStatus() {
  BridgeStatus status;
  status.version = QUORVANE_VERSION;
  status.processId = platform::CurrentProcessId();
  status.nowUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  status.runningForMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now() - gStarted).count();
  status.port = GatherPort();
  if (gOscManager) gOscManager->FillStatus(status);
  // What a user types into an app that does not find the bridge by itself.
  for (const platform::Ipv4Network& network : platform::LocalIpv4Networks()) {
    if ((network.address >> 24) != 127) status.addresses.push_back(network.address);
  }
  if (gUsbLinkManager) {
    status.usbEnabled = gUsbLinkManager->IsEnabled();
    status.usbDevices = gUsbLinkManager->DeviceStatus();
  }
  status.usageReports = gUsageReports.load();
  status.settingsFile = Settings().Path();
  status.settingsFileRead = Settings().FileRead();
  for (const SettingInForce& setting : Settings().InForce()) {
    status.settings.push_back({setting.name, setting.value, setting.source == SettingSource::File, setting.line});
  }
  // Relaxed reads are enough: the two counts are only shown, and no other data depends on their
  // order.
  status.midiToPort = gMidiTraffic.toPort.load(std::memory_order_relaxed);
  status.midiFromPort = gMidiTraffic.fromPort.load(std::memory_order_relaxed);
  return status;
}

void AnswerControlRequest(std::string_view request, platform::ControlReply& reply) {
  const auto parsed = ParseControlRequest(request);
  // Comes before the running check, so an unknown request gets no answer even while the bridge is
  // starting.
  if (!parsed) return;
  // The process-wide pointers are set once, before the bridge counts as running.
  if (!gRunning.load()) {
    reply.Write(*parsed == ControlRequest::StatusJson
                    ? StateJson("starting", "\"processId\":" + std::to_string(platform::CurrentProcessId()))
                    : "Quorvane Bridge is starting; ask again in a moment\n");
    return;
  }
  switch (*parsed) {
    case ControlRequest::Status:
      reply.Write(StatusText(GatherStatus()));
      return;
    case ControlRequest::StatusJson:
      reply.Write(StatusJson(GatherStatus()));
      return;
    case ControlRequest::Monitor:
      ServeMonitor(reply);
      return;
  }
}

namespace {

int Ask(ControlRequest request) {
  const bool json = request == ControlRequest::StatusJson;
  // A status is printed whole once it has all come, so that an answer cut
  // short is never taken for one; of a monitor's answer, enough is kept to
  // tell a refused one.
  std::string status;
  std::string start;
  const auto take = [&](std::string_view text) {
    if (request == ControlRequest::Monitor) {
      // The array's size counts its closing zero, one more than the refusal's length, so a longer
      // answer that begins with the same words still grows past it and compares unequal below.
      if (start.size() < sizeof kAnotherMonitor) start.append(text.substr(0, sizeof kAnotherMonitor));
      platform::WriteToConsole(std::string(text));
    } else {
      status.append(text);
    }
    return true;
  };
  // A monitor sends nothing while no message passes, so the 10 seconds allowed for a status would
  // cut off a quiet one.
  const int pieceWaitMs = request == ControlRequest::Monitor ? -1 : kStatusWaitMs;
  switch (platform::AskMessageWindow(kWindowClassName, kDisplayName, ControlRequestLine(request), take, pieceWaitMs)) {
    case platform::AskResult::Answered:
      // Empty for a monitor, whose pieces were printed as they came.
      platform::WriteToConsole(status);
      // A refused second monitor arrives as an ordinary answer, so only its text can turn the exit
      // code into 1.
      return start == kAnotherMonitor ? 1 : 0;
    case platform::AskResult::NotRunning:
      platform::WriteToConsole(json ? StateJson("notRunning") : kNotRunning);
      return kNotRunningExitCode;
    case platform::AskResult::Refused:
      platform::WriteToConsole(json ? StateJson("refused") : "Quorvane Bridge refused the request\n");
      return 1;
    case platform::AskResult::NoAnswer:
      platform::WriteToConsole(json ? StateJson("noAnswer") : "Quorvane Bridge did not answer\n");
      return 1;
    case platform::AskResult::Unsupported:
      platform::WriteToConsole(json ? StateJson("unsupported")
                                    : "Quorvane Bridge runs, but cannot be asked on this system yet\n");
      return 1;
  }
  return 1;
}

}  // namespace

int AskStatus(bool json) { return Ask(json ? ControlRequest::StatusJson : ControlRequest::Status); }

int RunMonitor() { return Ask(ControlRequest::Monitor); }
