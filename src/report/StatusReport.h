// What the running bridge reports to a person who asks with --status: gathered
// from the subsystems on request, rendered as lines to read or as one JSON
// object. Ages are milliseconds before `nowUnixMs`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PortStatus {
  bool connected = false;
  std::string problem;  // why there is no connection
  // What the bus library reports; false where it cannot (another maker's).
  bool known = false;
  std::string server;
  bool pipewire = false;
  std::uint32_t sampleRate = 0;
  std::uint32_t period = 0;
  std::string writeTiming;  // "timed" or "immediate"
  std::string inPort, outPort;
  std::vector<std::string> inConnections;   // play into the bridge
  std::vector<std::string> outConnections;  // what the bridge plays to
  std::uint64_t droppedIncoming = 0, droppedOutgoing = 0, late = 0, fullPeriods = 0, xruns = 0;
};

struct PeerStatus {
  std::uint32_t address = 0;  // host order
  std::int64_t firstReceivedAgoMs = 0;
  std::int64_t lastReceivedAgoMs = 0;
  std::uint64_t messagesFrom = 0;
  std::uint64_t messagesTo = 0;
  // Datagrams that did not leave: its socket's buffer full, the host or
  // network unreachable, its port refused, or another error.
  std::uint64_t notSentFull = 0, notSentUnreachable = 0, notSentRefused = 0, notSentFailed = 0;
  // Its sends kept failing: nothing goes to it until it sends again.
  bool setAside = false;
};

struct UsbDeviceStatus {
  std::string id;
  std::int64_t connectedAgoMs = 0;
  std::uint64_t messagesFrom = 0;
  std::uint64_t messagesTo = 0;
};

struct RefusedNetworkStatus {
  std::uint32_t network = 0;  // host order, with kRefusedNetworkMask's width
  std::uint32_t prefix = 24;
  std::uint64_t messages = 0;
};

// A setting in force and where its value comes from.
struct SettingStatus {
  std::string name;
  std::string value;
  bool fromFile = false;  // else from the environment
  int line = 0;           // in the settings file
};

struct BridgeStatus {
  std::string version;
  std::uint32_t processId = 0;
  std::int64_t nowUnixMs = 0;
  std::int64_t runningForMs = 0;
  PortStatus port;
  bool udpListening = false;
  int udpPort = 0;
  std::string udpProblem;
  bool advertised = false;
  std::string advertisementProblem;
  std::string advertisedName;            // once the DNS-SD service has said it
  std::vector<std::uint32_t> addresses;  // this computer's IPv4 addresses but loopback, host order
  std::vector<PeerStatus> peers;
  bool usbEnabled = true;
  std::vector<UsbDeviceStatus> usbDevices;
  std::vector<RefusedNetworkStatus> refused;
  std::uint64_t refusedMessages = 0;  // all of them, also beyond the networks listed
  bool keys = true;
  std::uint32_t keysPerChord = 0;           // the keys of a combination that are pressed
  std::uint64_t keysDroppedFromChords = 0;  // and those beyond them, dropped
  std::uint64_t keyMessagesDropped = 0;     // "/key" messages that came while the keyboard was behind
  bool usageReports = false;
  std::string settingsFile;  // where it is looked for; empty: nowhere
  bool settingsFileRead = false;
  std::vector<SettingStatus> settings;
  std::uint64_t midiToPort = 0;
  std::uint64_t midiFromPort = 0;
};

std::string StatusText(const BridgeStatus& status);
std::string StatusJson(const BridgeStatus& status);

// "1 message", "2 messages".
std::string MessagesText(std::uint64_t count);
// "2027-01-02T10:24:56Z" for milliseconds since 1970 UTC.
std::string UtcTimeText(std::int64_t unixMs);
// "0.4 s", "12 s", "3 min 5 s", "2 h 4 min", "3 d 2 h".
std::string AgeText(std::int64_t ms);
