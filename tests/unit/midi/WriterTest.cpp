#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"

namespace {

struct WriterCase {
  const char* name;
  bool isSysex;
  std::uint32_t message;
  std::string sysex;               // the bytes, as the network's text stood for them
  std::vector<std::string> sends;  // exact bytes of each BMIDI_Send
};

// googletest prints a failing parameter through this; the name alone keeps a 64000 character text
// out of the output.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

const std::string kSixBytes = "\xF0\x7E\x7F\x06\x01\xF7";

const WriterCase kCases[] = {
    {"note on", false, 0x00403C90, "", {"\x90\x3C\x40"}},
    {"program change", false, 0x000005C0, "", {"\xC0\x05"}},
    {"clock", false, 0x000000F8, "", {"\xF8"}},
    {"song position", false, 0x002010F2, "", {"\xF2\x10\x20"}},
    {"quarter frame", false, 0x000023F1, "", {"\xF1\x23"}},
    {"high byte ignored", false, 0x7F403C90, "", {"\x90\x3C\x40"}},
    {"no status byte", false, 0x00403C00, "", {}},
    {"sysex start as short", false, 0x000000F0, "", {}},
    {"sysex end as short", false, 0x000000F7, "", {}},
    {"sysex", true, 0, kSixBytes, {kSixBytes}},
    {"two bytes", true, 0, "\xF0\xF7", {"\xF0\xF7"}},
    {"empty", true, 0, "", {}},
    // Sent as they are: no F0 or F7 is required, and a 0 byte is a byte.
    {"bytes as they came",
     true,
     0,
     std::string("\xFF\x07\x00\x01\x0F\x00", 6),
     {std::string("\xFF\x07\x00\x01\x0F\x00", 6)}},
    {"32000 bytes", true, 0, std::string(32000, '\x7F'), {std::string(32000, '\x7F')}},
    {"32001 bytes", true, 0, std::string(32001, '\x7F'), {}},
};

class WriterTableTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTableTest, WritesEachMessageInOneSend) {
  const WriterCase& c = GetParam();
  fakebus::Reset();
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {});
  link.connection = 7;
  MidiEvent event;
  event.isSysex = c.isSysex;
  event.message = c.message;
  event.sysex = c.sysex;
  WriteEventToPort(link, event);
  EXPECT_EQ(fakebus::state().sends, c.sends);
  // Nothing else, an empty write above all, reached the bus.
  EXPECT_EQ(fakebus::state().sendCalls, static_cast<int>(c.sends.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, WriterTableTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  // Test names allow no spaces, so "note on" becomes note_on. The cast is needed because isalnum
  // is undefined for a negative char.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(Writer, WritesNothingWhileNotConnected) {
  fakebus::Reset();
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {});
  for (const WriterCase& c : kCases) {
    MidiEvent event;
    event.isSysex = c.isSysex;
    event.message = c.message;
    event.sysex = c.sysex;
    WriteEventToPort(link, event);  // destroyed either way; ASan checks
  }
  EXPECT_EQ(fakebus::state().sendCalls, 0);
}

// A send that finds the server gone drops the connection, so nothing more
// is handed to the dead port.
TEST(Writer, ASendThatFindsTheServerGoneDropsTheConnection) {
  fakebus::Reset();
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {});
  link.connection = 7;
  fakebus::serverRunning() = false;
  MidiEvent event;
  event.message = 0x00403C90;
  WriteEventToPort(link, event);
  EXPECT_EQ(link.connection.load(), 0u);
  EXPECT_TRUE(fakebus::state().sends.empty());
}

// Another maker's bus library: what its Send answers says nothing about the
// server, so the connection stays and every message is still handed over.
TEST(Writer, ASendAnswerOfABusWithoutTheStateQueryIsIgnored) {
  fakebus::Reset();
  BusFunctions bus = fakebus::SevenOnlyTable();
  MidiPortLink link(bus, {});
  link.connection = 7;
  fakebus::serverRunning() = false;  // every Send answers 9
  for (int i = 0; i < 2; ++i) {
    MidiEvent event;
    event.message = 0x00403C90;
    WriteEventToPort(link, event);
  }
  EXPECT_EQ(link.connection.load(), 7u);
  EXPECT_EQ(fakebus::state().sendCalls, 2);
}

// A message from the network goes by its age where the bus takes one, so
// the bus times it from its arrival; an unstamped one, and any on a bus
// without the extra, goes through BMIDI_Send as it always did.
TEST(Writer, AStampedMessageGoesByItsAgeWhereTheBusTakesOne) {
  struct Row {
    const char* name;
    bool busTakesAges;
    bool stamped;
    bool isSysex;
  };
  const Row rows[] = {
      {"stamped short message", true, true, false},
      {"stamped system exclusive", true, true, true},
      {"unstamped", true, false, false},
      {"stamped, on another maker's bus", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakebus::Reset();
    BusFunctions bus = row.busTakesAges ? fakebus::Table() : fakebus::SevenOnlyTable();
    MidiPortLink link(bus, {});
    link.connection = 7;
    MidiEvent event;
    event.isSysex = row.isSysex;
    event.message = 0x00403C90;
    event.sysex = kSixBytes;
    const auto before = platform::MonotonicClock::now();
    if (row.stamped) event.arrival = before - std::chrono::milliseconds(3);
    WriteEventToPort(link, event);
    const auto elapsed = platform::AgeMicroseconds(before, platform::MonotonicClock::now());
    EXPECT_EQ(fakebus::state().sends, std::vector<std::string>{row.isSysex ? kSixBytes : std::string("\x90\x3C\x40")});
    if (row.busTakesAges && row.stamped) {
      ASSERT_EQ(fakebus::state().ages.size(), 1u);
      EXPECT_GE(fakebus::state().ages[0], 3000);
      EXPECT_LE(fakebus::state().ages[0], 3000 + elapsed);
    } else {
      EXPECT_TRUE(fakebus::state().ages.empty());
    }
  }
}

}  // namespace
