#include <gtest/gtest.h>

#include "app/WinMain.h"
#include "hub/WindowMessages.h"
#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"

namespace {

class MainWindowProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::Reset();
    table = fakebus::Table();
    link = std::make_unique<MidiPortLink>(nullptr, table);
    link->connection = 9;
    gMidiPortLink = link.get();
  }
  void TearDown() override { gMidiPortLink = nullptr; }

  platform::LPARAM Event(std::uint32_t message) {
    auto event = std::make_unique<MidiEvent>();
    event->message = message;
    return reinterpret_cast<platform::LPARAM>(event.release());
  }

  BusFunctions table;
  std::unique_ptr<MidiPortLink> link;
};

TEST_F(MainWindowProcTest, MidiFromTheNetworkIsWrittenIntoThePort) {
  EXPECT_EQ(MainWindowProc(nullptr, WM_MIDI_TO_PORT, 0, Event(0x00403C90)), 0);
  ASSERT_EQ(fakebus::state().sends.size(), 1u);
  EXPECT_EQ(fakebus::state().sends[0], "\x90\x3C\x40");
}

TEST_F(MainWindowProcTest, WrittenSysexGivesItsRoomInTheBacklogBack) {
  auto event = std::make_unique<MidiEvent>();
  event->isSysex = true;
  event->sysex = "F07E7F0601F7";
  event->reservation = SysexReservation::TryTake(gSysexBacklogToPort, event->sysex.size());
  ASSERT_TRUE(event->reservation);
  EXPECT_EQ(MainWindowProc(nullptr, WM_MIDI_TO_PORT, 0, reinterpret_cast<platform::LPARAM>(event.release())), 0);
  EXPECT_EQ(gSysexBacklogToPort.Queued(), 0u);
  ASSERT_EQ(fakebus::state().sends.size(), 1u);
  EXPECT_EQ(fakebus::state().sends[0], "\xF0\x7E\x7F\x06\x01\xF7");
}

TEST_F(MainWindowProcTest, MidiFromThePortIsDestroyedWithNoPeersAndNoDevices) {
  // Nothing to send to; under AddressSanitizer an event left alive is a leak.
  EXPECT_EQ(MainWindowProc(nullptr, WM_MIDI_FROM_PORT, 0, Event(0x00403C90)), 0);
  EXPECT_TRUE(fakebus::state().sends.empty());
}

TEST_F(MainWindowProcTest, MessagesAnsweredWithoutDefaultHandling) {
  for (std::uint32_t message :
       {platform::WM_ENDSESSION, platform::WM_INITMENUPOPUP, platform::WM_COMMAND, WM_MENU_DONE, platform::WM_CREATE}) {
    EXPECT_EQ(MainWindowProc(nullptr, message, 0, 0), 0) << message;
  }
}

}  // namespace
