/*
 * Tests two things that share one fixture: the MIDI path between the network and the port, and how
 * MainWindowProc answers window messages. The fixture builds a MidiPortLink on the fake bus's
 * functions and publishes it in the global gMidiPortLink. The path tests post events to a
 * MidiRouter, wait for its thread and read what the fake bus recorded. The window tests put a
 * recorder in gDefaultWindowProcedure, call the procedure directly and see which messages get
 * through to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/WinMain.h"
#include "hub/MidiMonitor.h"
#include "hub/WindowMessages.h"
#include "midi/MidiPortLink.h"
#include "route/MidiRouter.h"
#include "route/WayOut.h"
#include "support/FakeBus.h"

namespace {

class MainWindowProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake bus keeps its state between tests; without the reset, sends of an earlier test
    // would count towards WaitForSends.
    fakebus::Reset();
    table = fakebus::Table();
    link = std::make_unique<MidiPortLink>(table, ParsedEventRoute{});
    // The connection is filled in by hand, as SetUp opens no port.
    link->connection = 9;
    gMidiPortLink = link.get();
  }
  // The link itself is destroyed with the fixture, after TearDown, so the global is cleared first
  // and never points to a dead link.
  void TearDown() override { gMidiPortLink = nullptr; }

  static MidiEvent Event(std::uint32_t message) {
    MidiEvent event;
    event.message = message;
    return event;
  }

  // Declared before the link that is built on it, and therefore destroyed after it.
  BusFunctions table;
  std::unique_ptr<MidiPortLink> link;
};

// The bridge's own wiring of the MIDI path: the router's writer thread
// writes what the network posts into gMidiPortLink's port; what is read from
// the port goes to the way out. The window is not on either way.
class MidiPathTest : public MainWindowProcTest {
 protected:
  void SetUp() override {
    // The base comes first: it sets gMidiPortLink, which has to be there before the router writes
    // anything.
    MainWindowProcTest::SetUp();
    router =
        std::make_unique<MidiRouter>(static_cast<MidiRouter::PortWrite>(&WriteEventToPort), MidiRouter::Settings{});
  }
  void TearDown() override {
    // The router goes before the base clears gMidiPortLink, because its writer works through that
    // global.
    router.reset();
    MainWindowProcTest::TearDown();
  }
  // The write happens on the router's thread, so the test polls, at most 2000 times with 2 ms
  // between, and returns as soon as enough sends are there. False means that they did not come in
  // about four seconds.
  bool WaitForSends(std::size_t count) {
    for (int i = 0; i < 2000 && fakebus::state().sends.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fakebus::state().sends.size() >= count;
  }
  std::unique_ptr<MidiRouter> router;
};

TEST_F(MidiPathTest, MidiFromTheNetworkIsWrittenIntoThePort) {
  // A short message is packed with its first byte lowest: 0x00403C90 reaches the port as 90 3C 40,
  // and the zero top byte is not sent.
  ASSERT_TRUE(router->PostToPort(Event(0x00403C90)));
  MidiEvent sysex;
  sysex.isSysex = true;
  // A plain literal can hold this message only because it has no 00 byte, which would end the
  // string early.
  sysex.sysex = "\xF0\x7E\x7F\x06\x01\xF7";
  ASSERT_TRUE(router->PostToPort(std::move(sysex)));
  ASSERT_TRUE(WaitForSends(2));
  EXPECT_EQ(fakebus::state().sends[0], "\x90\x3C\x40");
  EXPECT_EQ(fakebus::state().sends[1], "\xF0\x7E\x7F\x06\x01\xF7");
}

TEST_F(MidiPathTest, MidiFromThePortGoesNowhereWithoutAWayOut) {
  gWayOut = nullptr;
  SendMidiFromPort(Event(0x00403C90));
  EndMidiFromPortBurst();
  // Nothing may be echoed back into the port either, so the fake bus must have recorded no send.
  EXPECT_TRUE(fakebus::state().sends.empty());
}

// Each message is counted and shown to an attached monitor, in both
// directions, with the source of what came from the network; the message
// still reaches the port.
TEST_F(MidiPathTest, MidiBothWaysIsCountedAndShownToTheMonitor) {
  // The counters are global and keep what earlier tests added, so the test checks for a growth of
  // one instead of a fixed value.
  const std::uint64_t toPort = gMidiTraffic.toPort.load(), fromPort = gMidiTraffic.fromPort.load();
  ASSERT_TRUE(gMidiMonitor.Attach());
  auto fromNetwork = Event(0x00403C90);
  fromNetwork.source = {MidiSource::Kind::Udp, 0x0A000005};
  ASSERT_TRUE(router->PostToPort(std::move(fromNetwork)));
  // The other direction starts only when the first message is in the port, as the entries are
  // expected in that order below.
  ASSERT_TRUE(WaitForSends(1));
  // Here the third byte is zero and still belongs to the message: 0x00007FB0 is shown as B0 7F 00.
  SendMidiFromPort(Event(0x00007FB0));
  const struct {
    MidiDirection direction;
    MidiSource::Kind kind;
    std::uint32_t id;
    std::vector<std::uint8_t> bytes;
  } expected[] = {
      {MidiDirection::ToPort, MidiSource::Kind::Udp, 0x0A000005, {0x90, 0x3C, 0x40}},
      {MidiDirection::FromPort, MidiSource::Kind::None, 0, {0xB0, 0x7F, 0x00}},
  };
  for (const auto& e : expected) {
    MonitorEntry entry;
    ASSERT_TRUE(gMidiMonitor.Take(entry));
    EXPECT_EQ(entry.direction, e.direction);
    EXPECT_EQ(entry.source.kind, e.kind);
    EXPECT_EQ(entry.source.id, e.id);
    // Only the first kept bytes of the entry's buffer are compared; the rest is no part of the
    // message.
    EXPECT_EQ(std::vector<std::uint8_t>(entry.bytes, entry.bytes + entry.kept), e.bytes);
  }
  MonitorEntry none;
  // A third Take must come back empty, which proves one entry for each message and no second one
  // for the write.
  EXPECT_FALSE(gMidiMonitor.Take(none));
  gMidiMonitor.Detach();
  EXPECT_EQ(gMidiTraffic.toPort.load(), toPort + 1);
  EXPECT_EQ(gMidiTraffic.fromPort.load(), fromPort + 1);
  ASSERT_EQ(fakebus::state().sends.size(), 1u);
  EXPECT_EQ(fakebus::state().sends[0], "\x90\x3C\x40");
}

// Global because the default procedure is a plain function pointer, and a function behind it has
// no test object to record into.
std::vector<std::uint32_t> gDefaultHandled;
platform::LRESULT RecordDefaultHandling(platform::WindowHandle, std::uint32_t message, platform::WPARAM,
                                        platform::LPARAM) {
  gDefaultHandled.push_back(message);
  // Differs from the 0 of the procedure's own answers, so a message passed on by mistake also
  // shows in the result.
  return 77;
}

struct HandlingCase {
  const char* name;
  std::uint32_t message;
  bool defaultHandling;
};

// GoogleTest finds this by the argument's type and prints the name; otherwise a failure would show
// the bytes of the struct.
void PrintTo(const HandlingCase& c, std::ostream* os) { *os << c.name; }

class MessageHandlingTest : public MainWindowProcTest, public ::testing::WithParamInterface<HandlingCase> {
 protected:
  void SetUp() override {
    MainWindowProcTest::SetUp();
    gDefaultHandled.clear();
    gDefaultWindowProcedure = RecordDefaultHandling;
  }
  void TearDown() override {
    // The pointer is global, so the recorder must not stay in place for later tests.
    gDefaultWindowProcedure = platform::DefWindowProcedure;
    MainWindowProcTest::TearDown();
  }
};

// Which messages the procedure answers itself (with 0) and which reach the
// default handling; removing a case from the procedure changes a row.
TEST_P(MessageHandlingTest, AnswersItsOwnMessagesAndPassesTheRestOn) {
  const HandlingCase& c = GetParam();
  const platform::LRESULT result = MainWindowProc(nullptr, c.message, 0, 0);
  EXPECT_EQ(gDefaultHandled.size(), c.defaultHandling ? 1u : 0u);
  if (!c.defaultHandling) {
    EXPECT_EQ(result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageHandlingTest,
                         ::testing::Values(HandlingCase{"Create", platform::WM_CREATE, false},
                                           HandlingCase{"Command", platform::WM_COMMAND, false},
                                           HandlingCase{"InitMenuPopup", platform::WM_INITMENUPOPUP, false},
                                           HandlingCase{"EndSession", platform::WM_ENDSESSION, false},
                                           HandlingCase{"MenuDone", WM_MENU_DONE, false},
                                           HandlingCase{"TrayNotify", WM_TRAY_NOTIFY, false},
                                           HandlingCase{"UsbStateChanged", WM_USB_STATE_CHANGED, false},
                                           // MIDI never comes through the window.
                                           HandlingCase{"FormerMidiToPort", platform::WM_APP + 3, true},
                                           HandlingCase{"FormerMidiFromPort", platform::WM_APP + 4, true},
                                           HandlingCase{"UnusedAppMessage", platform::WM_APP + 2, true},
                                           HandlingCase{"Destroy", platform::WM_DESTROY, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing posts the quit message with exit code 0 and still lets the
// default handling destroy the window.
TEST_F(MainWindowProcTest, CloseQuitsWithZeroAndDestroysTheWindow) {
  // This test runs on the base fixture, which does not touch the recorder, so it clears, installs
  // and removes it itself.
  gDefaultHandled.clear();
  gDefaultWindowProcedure = RecordDefaultHandling;
  MainWindowProc(nullptr, platform::WM_CLOSE, 0, 0);
  gDefaultWindowProcedure = platform::DefWindowProcedure;
  EXPECT_EQ(gDefaultHandled, std::vector<std::uint32_t>{platform::WM_CLOSE});
  platform::WindowMessage message;
  // False is how GetWindowMessage reports the quit message, whose wParam holds the exit code.
  EXPECT_FALSE(platform::GetWindowMessage(message));
  EXPECT_EQ(message.wParam, 0u);
}

}  // namespace
