// The report room: the request parser, the MIDI names, the monitor's lines
// and the status's text and JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/JsonText.h"
#include "hub/MidiMonitor.h"
#include "report/ControlRequest.h"
#include "report/MidiName.h"
#include "report/MonitorLine.h"
#include "report/StatusReport.h"

namespace {

TEST(ControlRequestTest, OnlyTheThreeLinesAreAccepted) {
  const struct {
    std::string line;
    std::optional<ControlRequest> expected;
  } cases[] = {
      {"status\n", ControlRequest::Status},
      {"status json\n", ControlRequest::StatusJson},
      {"monitor\n", ControlRequest::Monitor},
      {"status", std::nullopt},
      {"status\n\n", std::nullopt},
      {"status\nmonitor\n", std::nullopt},
      {"Status\n", std::nullopt},
      {" status\n", std::nullopt},
      {"status  json\n", std::nullopt},
      {"status json \n", std::nullopt},
      {"status\r\n", std::nullopt},
      {std::string("stat\0us\n", 8), std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"close\n", std::nullopt},
      {"status " + std::string(kMaxControlRequestBytes, 'x') + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseControlRequest(c.line), c.expected) << '"' << c.line << '"';
    if (c.expected) {
      EXPECT_EQ(ControlRequestLine(*c.expected), c.line);
    }
  }
}

TEST(MidiNameTest, NamesEachKindOfMessage) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::size_t total;
    std::string name;
    std::string hex;
  } cases[] = {
      {{0x90, 0x3C, 0x64}, 0, "note-on ch 1 C4 vel 100", "90 3C 64"},
      {{0x9F, 0x3D, 0x00}, 0, "note-on (off) ch 16 C#4 vel 0", "9F 3D 00"},
      {{0x80, 0x00, 0x40}, 0, "note-off ch 1 C-1 vel 64", "80 00 40"},
      {{0x81, 0x7F, 0x00}, 0, "note-off ch 2 G9 vel 0", "81 7F 00"},
      {{0xA2, 0x45, 0x10}, 0, "aftertouch ch 3 A4 16", "A2 45 10"},
      {{0xB0, 0x07, 0x7F}, 0, "control-change ch 1 cc 7 value 127", "B0 07 7F"},
      {{0xC5, 0x0A}, 0, "program-change ch 6 program 10", "C5 0A"},
      {{0xD0, 0x33}, 0, "channel-pressure ch 1 51", "D0 33"},
      {{0xE0, 0x00, 0x40}, 0, "pitch-bend ch 1 0", "E0 00 40"},
      {{0xE0, 0x7F, 0x7F}, 0, "pitch-bend ch 1 8191", "E0 7F 7F"},
      {{0xE0, 0x00, 0x00}, 0, "pitch-bend ch 1 -8192", "E0 00 00"},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 0, "sysex 6 bytes", "F0 7E 7F 06 01 F7"},
      {{0xF0, 0x43, 0x10}, 1000, "sysex 1000 bytes", "F0 43 10 ..."},
      {{0xF1, 0x21}, 0, "time-code 33", "F1 21"},
      {{0xF2, 0x01, 0x01}, 0, "song-position 129", "F2 01 01"},
      {{0xF3, 0x05}, 0, "song-select 5", "F3 05"},
      {{0xF6}, 0, "tune-request", "F6"},
      {{0xF8}, 0, "clock", "F8"},
      {{0xFA}, 0, "start", "FA"},
      {{0xFB}, 0, "continue", "FB"},
      {{0xFC}, 0, "stop", "FC"},
      {{0xFE}, 0, "active-sensing", "FE"},
      {{0xFF}, 0, "reset", "FF"},
      {{0xF4}, 0, "undefined", "F4"},
      {{0x40}, 0, "data without status", "40"},
      {{0x90}, 0, "note-on (off) ch 1 C-1 vel 0", "90"},  // cut short: missing bytes read as 0
      {{}, 0, "empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MidiName(c.bytes.data(), c.bytes.size(), c.total), c.name) << c.hex;
    EXPECT_EQ(MidiHex(c.bytes.data(), c.bytes.size(), c.total), c.hex);
  }
}

MidiEvent Short(std::uint32_t message) {
  MidiEvent event;
  event.message = message;
  return event;
}

TEST(MidiMonitorTest, EntriesKeepTheBytesOfEachFormOfRecord) {
  MidiEvent fromNetwork;
  fromNetwork.isSysex = true;
  fromNetwork.sysex = std::string("\xF0\x7E\x7F\x06\x01\xF7", 6);
  fromNetwork.source = {MidiSource::Kind::Udp, 0x0AE70002};
  MidiEvent fromPort;
  fromPort.isSysex = true;
  fromPort.sysex = std::string("\xF0\x01\x02\xF7", 4);
  MidiEvent longSysex;
  longSysex.isSysex = true;
  longSysex.sysex = "\xF0" + std::string(998, '\x11') + "\xF7";

  const struct {
    const MidiEvent& event;
    MidiDirection direction;
    std::vector<std::uint8_t> bytes;
    std::uint32_t length;
  } cases[] = {
      {Short(0x00643C90), MidiDirection::FromPort, {0x90, 0x3C, 0x64}, 3},
      {Short(0x0000F8), MidiDirection::ToPort, {0xF8}, 1},
      {Short(0x000AC5), MidiDirection::ToPort, {0xC5, 0x0A}, 2},
      {fromNetwork, MidiDirection::ToPort, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 6},
      {fromPort, MidiDirection::FromPort, {0xF0, 0x01, 0x02, 0xF7}, 4},
  };
  for (const auto& c : cases) {
    const MonitorEntry entry = MonitorEntryOf(c.event, c.direction);
    EXPECT_EQ(std::vector<std::uint8_t>(entry.bytes, entry.bytes + entry.kept), c.bytes);
    EXPECT_EQ(entry.length, c.length);
  }
  const MonitorEntry cut = MonitorEntryOf(longSysex, MidiDirection::ToPort);
  EXPECT_EQ(cut.length, 1000u);
  EXPECT_EQ(cut.kept, MonitorEntry::kKeptBytes);

  const std::string line = MonitorLine(MonitorEntryOf(fromNetwork, MidiDirection::ToPort));
  EXPECT_NE(line.find("network -> port  from 10.231.0.2  F0 7E 7F 06 01 F7  sysex 6 bytes\n"), std::string::npos)
      << line;
  const std::uint32_t usb = NameUsbSource("00008030-0011");
  MidiEvent fromUsb = Short(0x00403C80);
  fromUsb.source = {MidiSource::Kind::Usb, usb};
  EXPECT_NE(MonitorLine(MonitorEntryOf(fromUsb, MidiDirection::ToPort)).find("from USB 00008030-0011  80 3C 40"),
            std::string::npos);
  ForgetUsbSource(usb);
  EXPECT_NE(MonitorLine(MonitorEntryOf(Short(0x00403C90), MidiDirection::FromPort)).find("port -> network  90 3C 40"),
            std::string::npos);
}

TEST(StatusReportTest, TimesAndAges) {
  const struct {
    std::int64_t unixMs;
    const char* text;
  } times[] = {{0, "1970-01-01T00:00:00Z"},
               {951782400000, "2000-02-29T00:00:00Z"},
               {1798885496999, "2027-01-02T10:24:56Z"},
               {-1, "1969-12-31T23:59:59Z"}};
  for (const auto& t : times) EXPECT_EQ(UtcTimeText(t.unixMs), t.text);
  const struct {
    std::int64_t ms;
    const char* text;
  } ages[] = {{-5, "0.0 s"},         {400, "0.4 s"},         {9999, "10.0 s"},      {12000, "12 s"},
              {185000, "3 min 5 s"}, {7440000, "2 h 4 min"}, {266400000, "3 d 2 h"}};
  for (const auto& a : ages) EXPECT_EQ(AgeText(a.ms), a.text);
  EXPECT_EQ(escapeJson("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
}

// Names come from other programs in any bytes; the JSON keeps every UTF-8
// character and gives U+FFFD for each byte that is none.
TEST(StatusReportTest, JsonTextsAreAlwaysUtf8) {
  const struct {
    const char* text;
    const char* json;
  } rows[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
      {"cut \xE2\x82", "cut \\ufffd\\ufffd"},                // a character cut short
      {"\xC3", "\\ufffd"},                                   // at the very end
      {"\xC3(", "\\ufffd("},                                 // lead byte without its follower
      {"\x80x", "\\ufffdx"},                                 // a follower without a lead
      {"\xC0\x80", "\\ufffd\\ufffd"},                        // overlong NUL
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},              // U+10FFFF itself
      {"\xFF", "\\ufffd"},
  };
  for (const auto& row : rows) EXPECT_EQ(escapeJson(row.text), row.json) << row.text;
}

BridgeStatus Example() {
  BridgeStatus s;
  s.version = "1.8.0";
  s.processId = 42;
  s.nowUnixMs = 1798885496000;
  s.runningForMs = 185000;
  s.port.connected = true;
  s.port.known = true;
  s.port.server = "default";
  s.port.sampleRate = 48000;
  s.port.period = 256;
  s.port.writeTiming = "timed";
  s.port.inPort = "Quorvane Bridge:in";
  s.port.outPort = "Quorvane Bridge:out";
  s.port.inConnections = {"midi-probe:out"};
  s.port.outConnections = {"midi-dump:in", "synth:midi \"a\""};
  s.port.xruns = 2;
  s.udpListening = true;
  s.udpPort = 12101;
  s.advertisementProblem = "avahi-daemon is not running";
  s.peers = {{0x7F000001, 12000, 400, 5, 7}, {0x0AE70002, 1000, 1000, 1, 0}};
  s.usbDevices = {{"00008030-0011", 3000, 2, 3}};
  s.refused = {{0xC0A80100, 24, 9}};
  s.refusedMessages = 9;
  s.keys = false;
  s.keysPerChord = 16;
  s.keysDroppedFromChords = 29984;
  s.keyMessagesDropped = 1;
  s.midiToPort = 6;
  s.midiFromPort = 7;
  return s;
}

TEST(StatusReportTest, TheTextSaysWhatIsConnectedAndCounted) {
  const std::string text = StatusText(Example());
  for (const char* expected : {
           "Quorvane Bridge 1.8.0, process 42, running for 3 min 5 s\n",
           "  JACK server \"default\", 48000 Hz, period 256 frames\n",
           "  Quorvane Bridge:in (music software plays into the bridge) <- midi-probe:out\n",
           "  Quorvane Bridge:out (the bridge plays to music software) -> midi-dump:in, synth:midi \"a\"\n",
           "  write timing: timed\n",
           "  UDP: listening on port 12101\n",
           "  DNS-SD: not advertised: avahi-daemon is not running\n",
           "  127.0.0.1: since 2027-01-02T10:24:44Z (12 s ago), last received 0.4 s ago, 5 messages from it, 7 to it\n",
           "  10.231.0.2: since 2027-01-02T10:24:55Z (1.0 s ago)",
           "  00008030-0011: connected since 2027-01-02T10:24:53Z (3.0 s ago), 2 messages from it, 3 to it\n",
           "Refused sources: 9 messages\n  192.168.1.0/24: 9 messages\n",
           "Remote keys: off\n",
           "Usage reports: off\n",
           "  MIDI messages to the port: 6, from the port: 7\n",
           "  dropped: 0 from the port, 0 to the port; late: 0; full periods: 0; xruns: 2\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
}

// While keys are on, what was dropped of them follows on a line of its own.
TEST(StatusReportTest, KeysOnSayWhatWasDropped) {
  BridgeStatus s = Example();
  EXPECT_EQ(StatusText(s).find("  dropped: 29984 keys"), std::string::npos);
  s.keys = true;
  EXPECT_NE(StatusText(s).find("Remote keys: on\n  dropped: 29984 keys beyond the first 16 of a combination, 1 message "
                               "while the keyboard was behind\nUsage reports: off\n"),
            std::string::npos)
      << StatusText(s);
}

// Another maker's bus library reports nothing but the connection: those lines
// say they are not known, in the text and as nulls in the JSON.
TEST(StatusReportTest, WhatTheBusDoesNotTellIsNotKnown) {
  BridgeStatus s = Example();
  s.port.known = false;
  const std::string text = StatusText(s);
  EXPECT_NE(text.find("connected; the bus library does not report its server, connections or timing"),
            std::string::npos);
  EXPECT_NE(text.find("dropped, late, full periods, xruns: not known"), std::string::npos);
  const std::string json = StatusJson(s);
  EXPECT_NE(json.find("\"known\":false"), std::string::npos);
  EXPECT_NE(json.find("\"xruns\":null"), std::string::npos);
  EXPECT_EQ(json.find("\"server\""), std::string::npos);

  s.port = PortStatus{};
  s.port.problem = "not connected";
  EXPECT_NE(StatusText(s).find("  not connected: not connected\n"), std::string::npos);
}

TEST(StatusReportTest, TheJsonIsOneObjectWithEscapedTexts) {
  const std::string json = StatusJson(Example());
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  for (const char* expected :
       {"\"state\":\"running\"", "\"processId\":42", "\"sampleRate\":48000",
        "\"connections\":[\"midi-dump:in\",\"synth:midi \\\"a\\\"\"]", "\"udp\":{\"listening\":true,\"port\":12101}",
        "\"dnssd\":{\"advertised\":false,\"problem\":\"avahi-daemon is not running\"}",
        "{\"address\":\"127.0.0.1\",\"since\":\"2027-01-02T10:24:44Z\",\"lastReceivedAgoMs\":400,"
        "\"messagesFrom\":5,\"messagesTo\":7,\"notSent\":{\"full\":0,\"unreachable\":0,\"refused\":0,\"failed\":0},"
        "\"setAside\":false}",
        "\"devices\":[{\"id\":\"00008030-0011\",\"since\":\"2027-01-02T10:24:53Z\",\"messagesFrom\":2,"
        "\"messagesTo\":3}]",
        "\"refused\":{\"messages\":9,\"networks\":[{\"network\":\"192.168.1.0/24\",\"messages\":9}]}", "\"keys\":false",
        "\"keysDropped\":{\"chordKeys\":29984,\"messages\":1}", "\"usageReports\":false", "\"xruns\":2",
        "\"midiToPort\":6"}) {
    EXPECT_NE(json.find(expected), std::string::npos) << expected << "\nin:\n" << json;
  }
}

// A peer whose datagrams did not all leave says how many and why; one set
// aside says so, in the text and in the JSON.
TEST(StatusReportTest, APeerThatStoppedAnsweringSaysWhatWasNotSent) {
  BridgeStatus s = Example();
  ASSERT_FALSE(s.peers.empty());
  s.peers[0].notSentFull = 9;
  s.peers[0].notSentUnreachable = 3;
  s.peers[0].setAside = true;
  EXPECT_NE(StatusText(s).find("5 messages from it, 7 to it, 12 not sent (9 buffer full, 3 unreachable); set aside: "
                               "it stopped answering, nothing goes to it until it sends again\n"),
            std::string::npos)
      << StatusText(s);
  EXPECT_NE(StatusJson(s).find("\"notSent\":{\"full\":9,\"unreachable\":3,\"refused\":0,\"failed\":0},"
                               "\"setAside\":true}"),
            std::string::npos);
}

}  // namespace
