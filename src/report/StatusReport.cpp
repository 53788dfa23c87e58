/*
 * Renders one BridgeStatus snapshot either as text for a person or as a JSON object for a program.
 * StatusText and StatusJson walk the same snapshot section by section, so a new field usually
 * needs a place in both. Ages in the snapshot are turned into clock times by subtracting them from
 * its own `nowUnixMs`, so nothing here reads a clock. The JSON side goes through a small writer
 * that places the commas, while the text side joins strings with helpers for ages, times and
 * lists.
 */
#include "report/StatusReport.h"

#include <cstdio>

#include "hub/Ipv4Text.h"
#include "hub/JsonText.h"

namespace {

// Shows a moment both ways, as UTC time and as age, from the same snapshot clock so that the two
// agree.
std::string Since(const BridgeStatus& status, std::int64_t agoMs) {
  return UtcTimeText(status.nowUnixMs - agoMs) + " (" + AgeText(agoMs) + " ago)";
}

// An empty list gives a word, because the text follows an arrow in the port section.
std::string Joined(const std::vector<std::string>& names) {
  if (names.empty()) return "nothing";
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string Count(std::uint64_t n) { return std::to_string(n); }

// Unlike Joined, gives an empty string for an empty list; StatusText chooses its own words for
// that case.
std::string JoinedAddresses(const std::vector<std::uint32_t>& addresses) {
  std::string text;
  for (std::uint32_t address : addresses) text += (text.empty() ? "" : ", ") + DottedAddress(address);
  return text;
}

// ", 12 not sent (9 buffer full, 3 unreachable)", or nothing when all left.
std::string NotSentText(const PeerStatus& peer) {
  // The total is the sum of the causes, so the figures in the brackets add up to it.
  const std::uint64_t all = peer.notSentFull + peer.notSentUnreachable + peer.notSentRefused + peer.notSentFailed;
  if (all == 0) return "";
  std::string causes;
  // Leaves out causes with a count of 0 and puts a comma only between those shown.
  const auto add = [&causes](std::uint64_t n, const char* cause) {
    if (n == 0) return;
    if (!causes.empty()) causes += ", ";
    causes += std::to_string(n) + " " + cause;
  };
  add(peer.notSentFull, "buffer full");
  add(peer.notSentUnreachable, "unreachable");
  add(peer.notSentRefused, "refused");
  add(peer.notSentFailed, "failed");
  return ", " + std::to_string(all) + " not sent (" + causes + ")";
}

// Appends JSON to one string. It checks no structure: the caller must balance Open and Close with
// matching brackets, and write a Key before each value inside an object. The only state is
// `fresh_`, true when the next item needs no comma before it.
class Json {
 public:
  // The comma goes before the key, and `fresh_` is then set so that none comes between the key and
  // its value. Names are written unescaped, so they must be plain literals without quotes or
  // backslashes.
  Json& Key(const char* name) {
    Comma();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    fresh_ = true;
    return *this;
  }
  Json& String(const std::string& value) {
    Comma();
    text_ += '"' + escapeJson(value) + '"';
    return *this;
  }
  Json& Number(std::int64_t value) {
    Comma();
    text_ += std::to_string(value);
    return *this;
  }
  // Kept apart from Number so that counts above the signed 64-bit maximum do not turn negative.
  Json& Unsigned(std::uint64_t value) {
    Comma();
    text_ += std::to_string(value);
    return *this;
  }
  Json& Bool(bool value) {
    Comma();
    text_ += value ? "true" : "false";
    return *this;
  }
  Json& Null() {
    Comma();
    text_ += "null";
    return *this;
  }
  // Takes a comma as any value would, then marks the container as empty so that its first item
  // gets none.
  Json& Open(char bracket) {
    Comma();
    text_ += bracket;
    fresh_ = true;
    return *this;
  }
  // Writes no comma before the bracket. Clearing `fresh_` gives the next sibling its comma, even
  // after an empty container, where it was still true.
  Json& Close(char bracket) {
    text_ += bracket;
    fresh_ = false;
    return *this;
  }
  Json& Strings(const std::vector<std::string>& values) {
    Open('[');
    for (const std::string& value : values) String(value);
    return Close(']');
  }
  // Moves the text out, so the writer is finished after this call.
  std::string Take() { return std::move(text_); }

 private:
  // For {"a":1,"b":2}: Open sets `fresh_`, Key "a" writes no comma and sets it again, and Number 1
  // clears it. Key "b" then finds it false and writes the comma.
  void Comma() {
    if (!fresh_) text_ += ',';
    fresh_ = false;
  }
  std::string text_;
  bool fresh_ = true;
};

}  // namespace

std::string MessagesText(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::string UtcTimeText(std::int64_t unixMs) {
  // Days to a civil date (proleptic Gregorian), without the C library's
  // thread-unsafe conversions.
  std::int64_t seconds = unixMs / 1000;
  // Division rounds towards zero, so -1 ms would land in second 0; this makes it second -1,
  // 23:59:59 on the last day of 1969.
  if (unixMs < 0 && unixMs % 1000 != 0) --seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t secondOfDay = seconds % 86400;
  // The same correction for days: second -1 becomes second 86399 of day -1.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Counts from 0000-03-01 instead of 1970-01-01. Years that start in March have the leap day at
  // their end, which keeps the month arithmetic regular.
  days += 719468;
  // An era is 400 years, 146097 days, after which the calendar repeats. The adjustment rounds down
  // for days before year 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, `days` is 719468, the era 4,
  // the day of the era 135080 and the year of the era 369.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months counted from March, 0 to 11; five months from March on have 153 days. Day of year 306
  // gives 1532 / 153 = 10, which is January, and day 306 - 306 + 1 = 1.
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so they need one
  // more: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return text;
}

std::string AgeText(std::int64_t ms) {
  // An age below zero is shown as "0.0 s".
  if (ms < 0) ms = 0;
  if (ms < 10000) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
  }
  // From here on the two largest units are given and the rest is cut off, not rounded: 125000 ms
  // is "2 min 5 s" and 3725000 ms is "1 h 2 min".
  const std::int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
  return std::to_string(s / 86400) + " d " + std::to_string(s / 3600 % 24) + " h";
}

// Builds the report from top to bottom; each section prints a line of its own when it has nothing
// to list, so a reader can tell empty from absent.
std::string StatusText(const BridgeStatus& s) {
  std::string t = "Quorvane Bridge " + s.version + ", process " + std::to_string(s.processId) + ", running for " +
                  AgeText(s.runningForMs) + "\n";
  const PortStatus& p = s.port;
  t += "\nMIDI port\n";
  // The order matters: `problem` explains a missing connection, and the details below are printed
  // only when the port is both connected and `known`.
  if (!p.connected) {
    t += "  not connected: " + p.problem + "\n";
  } else if (!p.known) {
    t += "  connected; the bus library does not report its server, connections or timing\n";
  } else {
    t += "  JACK server \"" + p.server + "\"" + (p.pipewire ? " (PipeWire)" : "") + ", " +
         std::to_string(p.sampleRate) + " Hz, period " + std::to_string(p.period) + " frames\n";
    t += "  " + p.inPort + " (music software plays into the bridge) <- " + Joined(p.inConnections) + "\n";
    t += "  " + p.outPort + " (the bridge plays to music software) -> " + Joined(p.outConnections) + "\n";
    t += "  write timing: " + p.writeTiming + "\n";
  }
  t += "\nNetwork\n";
  if (s.udpListening) {
    t += "  UDP: listening on port " + std::to_string(s.udpPort) + "\n";
  } else {
    t += "  UDP: not listening: " + s.udpProblem + "\n";
  }
  t += "  addresses: " + (s.addresses.empty() ? std::string("none but loopback") : JoinedAddresses(s.addresses)) + "\n";
  t += s.advertised
           ? "  DNS-SD: advertised" + (s.advertisedName.empty() ? "" : " as \"" + s.advertisedName + "\"") + "\n"
           : "  DNS-SD: not advertised: " + s.advertisementProblem + "\n";
  t += "\nApps on the network (" + std::to_string(s.peers.size()) + ")\n";
  if (s.peers.empty()) t += "  none\n";
  for (const PeerStatus& peer : s.peers) {
    // NotSentText brings its own leading comma and is empty when nothing was lost, so no separator
    // is added here.
    t += "  " + DottedAddress(peer.address) + ": since " + Since(s, peer.firstReceivedAgoMs) + ", last received " +
         AgeText(peer.lastReceivedAgoMs) + " ago, " + MessagesText(peer.messagesFrom) + " from it, " +
         Count(peer.messagesTo) + " to it" + NotSentText(peer) +
         (peer.setAside ? "; set aside: it stopped answering, nothing goes to it until it sends again" : "") + "\n";
  }
  t += "\nUSB devices (" + std::to_string(s.usbDevices.size()) + (s.usbEnabled ? "" : ", USB connections are off") +
       ")\n";
  if (s.usbDevices.empty()) t += "  none\n";
  for (const UsbDeviceStatus& device : s.usbDevices) {
    t += "  " + device.id + ": connected since " + Since(s, device.connectedAgoMs) + ", " +
         MessagesText(device.messagesFrom) + " from it, " + Count(device.messagesTo) + " to it\n";
  }
  t += "\nRefused sources: " + MessagesText(s.refusedMessages) + "\n";
  for (const RefusedNetworkStatus& refused : s.refused) {
    t += "  " + DottedAddress(refused.network) + "/" + std::to_string(refused.prefix) + ": " +
         MessagesText(refused.messages) + "\n";
  }
  t += "\nRemote keys: " + std::string(s.keys ? "on" : "off") + "\n";
  // The drop counts appear only while keys are on; StatusJson gives them either way.
  if (s.keys) {
    t += "  dropped: " + Count(s.keysDroppedFromChords) + " keys beyond the first " + Count(s.keysPerChord) +
         " of a combination, " + MessagesText(s.keyMessagesDropped) + " while the keyboard was behind\n";
  }
  t += "Usage reports: " + std::string(s.usageReports ? "on" : "off") + "\n";
  // Three cases: no path at all, a path that was read, and a path marked "not there" because it
  // was not read.
  t += "\nSettings (file " + (s.settingsFile.empty() ? std::string("none: no folder for it") : s.settingsFile) +
       (s.settingsFile.empty() || s.settingsFileRead ? "" : ", not there") + ")\n";
  if (s.settings.empty()) t += "  all at their defaults\n";
  for (const SettingStatus& setting : s.settings) {
    t += "  " + setting.name + "=" + setting.value + "  (" +
         (setting.fromFile ? "the file, line " + std::to_string(setting.line) : std::string("the environment")) + ")\n";
  }
  t += "\nCounters\n";
  t += "  MIDI messages to the port: " + Count(s.midiToPort) + ", from the port: " + Count(s.midiFromPort) + "\n";
  // The same condition as for the port details above; otherwise the counters are called not known,
  // so that zeros are not mistaken for a clean run.
  if (p.connected && p.known) {
    t += "  dropped: " + Count(p.droppedIncoming) + " from the port, " + Count(p.droppedOutgoing) +
         " to the port; late: " + Count(p.late) + "; full periods: " + Count(p.fullPeriods) +
         "; xruns: " + Count(p.xruns) + "\n";
  } else {
    t += "  dropped, late, full periods, xruns: not known (the bus library does not report them)\n";
  }
  return t;
}

// Writes one object and a line feed. Fields such as `problem` and the port details appear only in
// the states they describe, so a reader must allow for absent keys.
std::string StatusJson(const BridgeStatus& s) {
  Json j;
  j.Open('{');
  j.Key("state").String("running");
  j.Key("version").String(s.version);
  j.Key("processId").Unsigned(s.processId);
  j.Key("now").String(UtcTimeText(s.nowUnixMs));
  j.Key("runningForMs").Number(s.runningForMs);
  const PortStatus& p = s.port;
  j.Key("port").Open('{');
  j.Key("connected").Bool(p.connected);
  if (!p.connected) j.Key("problem").String(p.problem);
  // False whenever the port is not connected, whatever `p.known` holds, so a reader can test this
  // one key before using the details.
  j.Key("known").Bool(p.connected && p.known);
  if (p.connected && p.known) {
    j.Key("server").String(p.server);
    j.Key("pipewire").Bool(p.pipewire);
    j.Key("sampleRate").Unsigned(p.sampleRate);
    j.Key("period").Unsigned(p.period);
    j.Key("writeTiming").String(p.writeTiming);
    j.Key("in").Open('{').Key("name").String(p.inPort).Key("connections").Strings(p.inConnections).Close('}');
    j.Key("out").Open('{').Key("name").String(p.outPort).Key("connections").Strings(p.outConnections).Close('}');
  }
  j.Close('}');
  j.Key("udp").Open('{').Key("listening").Bool(s.udpListening);
  if (s.udpListening) {
    j.Key("port").Number(s.udpPort);
  } else {
    j.Key("problem").String(s.udpProblem);
  }
  j.Close('}');
  j.Key("addresses").Open('[');
  for (std::uint32_t address : s.addresses) j.String(DottedAddress(address));
  j.Close(']');
  j.Key("dnssd").Open('{').Key("advertised").Bool(s.advertised);
  if (!s.advertised) j.Key("problem").String(s.advertisementProblem);
  // Independent of `advertised`: a name can appear beside a problem.
  if (!s.advertisedName.empty()) j.Key("name").String(s.advertisedName);
  j.Close('}');
  j.Key("apps").Open('[');
  for (const PeerStatus& peer : s.peers) {
    j.Open('{');
    j.Key("address").String(DottedAddress(peer.address));
    j.Key("since").String(UtcTimeText(s.nowUnixMs - peer.firstReceivedAgoMs));
    j.Key("lastReceivedAgoMs").Number(peer.lastReceivedAgoMs);
    j.Key("messagesFrom").Unsigned(peer.messagesFrom);
    j.Key("messagesTo").Unsigned(peer.messagesTo);
    j.Key("notSent").Open('{');
    j.Key("full").Unsigned(peer.notSentFull).Key("unreachable").Unsigned(peer.notSentUnreachable);
    j.Key("refused").Unsigned(peer.notSentRefused).Key("failed").Unsigned(peer.notSentFailed);
    j.Close('}');
    j.Key("setAside").Bool(peer.setAside);
    j.Close('}');
  }
  j.Close(']');
  j.Key("usb").Open('{').Key("enabled").Bool(s.usbEnabled).Key("devices").Open('[');
  for (const UsbDeviceStatus& device : s.usbDevices) {
    j.Open('{');
    j.Key("id").String(device.id);
    j.Key("since").String(UtcTimeText(s.nowUnixMs - device.connectedAgoMs));
    j.Key("messagesFrom").Unsigned(device.messagesFrom);
    j.Key("messagesTo").Unsigned(device.messagesTo);
    j.Close('}');
  }
  // Closes the device array first, then the "usb" object opened on the same line as it.
  j.Close(']').Close('}');
  j.Key("refused").Open('{').Key("messages").Unsigned(s.refusedMessages).Key("networks").Open('[');
  for (const RefusedNetworkStatus& refused : s.refused) {
    j.Open('{');
    j.Key("network").String(DottedAddress(refused.network) + "/" + std::to_string(refused.prefix));
    j.Key("messages").Unsigned(refused.messages);
    j.Close('}');
  }
  j.Close(']').Close('}');
  j.Key("keys").Bool(s.keys);
  j.Key("keysDropped").Open('{');
  j.Key("chordKeys").Unsigned(s.keysDroppedFromChords);
  j.Key("messages").Unsigned(s.keyMessagesDropped);
  j.Close('}');
  j.Key("usageReports").Bool(s.usageReports);
  j.Key("settingsFile").Open('{').Key("path").String(s.settingsFile).Key("read").Bool(s.settingsFileRead).Close('}');
  j.Key("settings").Open('[');
  for (const SettingStatus& setting : s.settings) {
    j.Open('{');
    j.Key("name").String(setting.name);
    j.Key("value").String(setting.value);
    j.Key("from").String(setting.fromFile ? "file" : "environment");
    // A line number means something only for the file, so settings from the environment have no
    // such key.
    if (setting.fromFile) j.Key("line").Unsigned(static_cast<std::uint64_t>(setting.line));
    j.Close('}');
  }
  j.Close(']');
  j.Key("counters").Open('{');
  j.Key("midiToPort").Unsigned(s.midiToPort);
  j.Key("midiFromPort").Unsigned(s.midiFromPort);
  const bool known = p.connected && p.known;
  // Keeps the key but writes null when the value is not known, so a program cannot take it for a
  // true 0.
  const auto counter = [&](const char* name, std::uint64_t value) {
    j.Key(name);
    if (known) {
      j.Unsigned(value);
    } else {
      j.Null();
    }
  };
  counter("droppedFromPort", p.droppedIncoming);
  counter("droppedToPort", p.droppedOutgoing);
  counter("late", p.late);
  counter("fullPeriods", p.fullPeriods);
  counter("xruns", p.xruns);
  j.Close('}');
  j.Close('}');
  return j.Take() + "\n";
}
