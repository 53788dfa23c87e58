/*
 * Feeds raw MIDI bytes into a MidiPortLink built on the fake bus table and checks the events that
 * reach its route. The table rows go through Parse, which cuts the input into chunks for
 * OnPortData, and both the recorded and the expected events are compared as text from Describe.
 * The tests after it cover the length limit of system-exclusive messages, a gap in the input, a
 * hand-off in place of parsing, the end-of-chunk call and missing data. The hand-off and the route
 * log are plain functions that write to globals, so their tests clear those first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"
#include "support/MidiRecorder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A short message is packed with its first byte lowest: 90 3C 40 becomes 0x00403C90, and 23 after
// F1 gives 0x000023F1. A system-exclusive row leaves message at 0, which is not compared.
struct Expected {
  std::uint32_t message;
  Bytes sysex;  // non-empty for a system-exclusive event
};

// An empty events list says that the input must post nothing at all.
struct ParserCase {
  const char* name;
  Bytes input;
  std::vector<Expected> events;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

// Turns events into one line of text, so that a mismatch shows both sequences in full, as in
// "000000F8 sysex[F00102F7] ".
std::string Describe(const std::vector<MidiEvent>& events) {
  std::string text;
  char item[32];
  for (const auto& e : events) {
    if (e.isSysex) {
      text += "sysex[";
      // Going through unsigned char keeps F0 from being sign-extended and printed as FFFFFFF0
      // where char is signed.
      for (unsigned char c : e.sysex) {
        std::snprintf(item, sizeof item, "%02X", c);
        text += item;
      }
      text += "] ";
    } else {
      std::snprintf(item, sizeof item, "%08X ", e.message);
      text += item;
    }
  }
  return text;
}

// Builds real MidiEvents and passes them to the other overload, so both sides of a comparison are
// formatted by the same code.
std::string Describe(const std::vector<Expected>& events) {
  std::vector<MidiEvent> made;
  for (const auto& e : events) {
    MidiEvent event;
    event.message = e.message;
    // The kind follows from the bytes alone, so a system-exclusive row must list its F0 and F7
    // too.
    event.isSysex = !e.sysex.empty();
    event.sysex.assign(e.sysex.begin(), e.sysex.end());
    made.push_back(std::move(event));
  }
  return Describe(made);
}

// Feeds `input` in the chunks that `cuts` marks and returns what was posted.
std::vector<MidiEvent> Parse(const Bytes& input, const std::vector<std::size_t>& cuts) {
  MidiRecorder recorded;
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&MidiRecorder::FromPort});
  std::size_t start = 0;
  // The cuts must rise and stay within the input. Cuts 1 and 3 in five bytes give the chunks 0 to
  // 1 and 1 to 3, and the call after the loop sends 3 to 5; with no cuts that call sends
  // everything.
  for (std::size_t cut : cuts) {
    OnPortData(0, input.data() + start, static_cast<std::int32_t>(cut - start), &link);
    start = cut;
  }
  OnPortData(0, input.data() + start, static_cast<std::int32_t>(input.size() - start), &link);
  return recorded.Drain();
}

// Real-time bytes come out at once, ahead of the message they interrupt: 90 3C F8 40 gives F8 and
// then the note. In the running status row, 3E 40 reuses the 90 before it and makes a second note.
const ParserCase kCases[] = {
    {"note on", {0x90, 0x3C, 0x40}, {{0x00403C90, {}}}},
    {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0x00403C90, {}}, {0x00403E90, {}}}},
    {"program change running status", {0xC0, 0x05, 0x06}, {{0x000005C0, {}}, {0x000006C0, {}}}},
    {"data before any status", {0x3C, 0x40, 0x01}, {}},
    {"real-time inside a message", {0x90, 0x3C, 0xF8, 0x40}, {{0x000000F8, {}}, {0x00403C90, {}}}},
    {"sysex", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {{0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}}},
    {"real-time inside sysex", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, {{0x000000F8, {}}, {0, {0xF0, 0x01, 0x02, 0xF7}}}},
    {"status cuts sysex short", {0xF0, 0x7E, 0x90, 0x3C, 0x40}, {{0x00403C90, {}}}},
    {"stray F7 drops message and running status", {0x90, 0x3C, 0xF7, 0x40}, {}},
    {"song position cancels running status", {0xF2, 0x10, 0x20, 0x30}, {{0x002010F2, {}}}},
    {"tune request", {0xF6}, {{0x000000F6, {}}}},
    {"undefined F4 and F5", {0xF4, 0xF5}, {{0x000000F4, {}}, {0x000000F5, {}}}},
    {"quarter frame", {0xF1, 0x23}, {{0x000023F1, {}}}},
    {"new status drops unfinished message", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x00003C80, {}}}},
    {"empty sysex", {0xF0, 0xF7}, {{0, {0xF0, 0xF7}}}},
    {"sysex end without start then data", {0xF7, 0x3C, 0x40}, {}},
    {"pitch bend then running status", {0xE0, 0x00, 0x40, 0x7F, 0x7F}, {{0x004000E0, {}}, {0x007F7FE0, {}}}},
    {"system reset alone", {0xFF}, {{0x000000FF, {}}}},
    // System common messages end the running status: data bytes after one
    // are stray, whatever status came before it.
    {"stray data after song position", {0xF2, 0x10, 0x20, 0x30, 0x40}, {{0x002010F2, {}}}},
    {"stray data after quarter frame", {0xF1, 0x23, 0x45, 0x67}, {{0x000023F1, {}}}},
    {"stray data after song select", {0xF3, 0x05, 0x06}, {{0x000005F3, {}}}},
    {"song select ends a channel running status",
     {0x90, 0x3C, 0x40, 0xF3, 0x05, 0x3E, 0x40},
     {{0x00403C90, {}}, {0x000005F3, {}}}},
    {"tune request ends a channel running status",
     {0x90, 0x3C, 0x40, 0xF6, 0x3E, 0x40},
     {{0x00403C90, {}}, {0x000000F6, {}}}},
    {"real-time keeps the running status",
     {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40},
     {{0x00403C90, {}}, {0x000000F8, {}}, {0x00403E90, {}}}},
    {"sysex ends a channel running status",
     {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x3E, 0x40},
     {{0x00403C90, {}}, {0, {0xF0, 0x01, 0xF7}}}},
    {"stray F7 after a note ends the running status", {0x90, 0x3C, 0x40, 0xF7, 0x3E, 0x40}, {{0x00403C90, {}}}},
    {"sysex start drops an unfinished message", {0x90, 0x3C, 0xF0, 0xF7, 0x40}, {{0, {0xF0, 0xF7}}}},
    {"sysex start inside sysex starts again", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {{0, {0xF0, 0x02, 0xF7}}}},
    {"status after running status data starts afresh",
     {0xB0, 0x07, 0x64, 0x0A, 0xC0, 0x05, 0x06},
     {{0x006407B0, {}}, {0x000005C0, {}}, {0x000006C0, {}}}},
};

class ParserTableTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTableTest, GivesTheSameEventsHoweverTheBytesAreChunked) {
  const ParserCase& c = GetParam();
  const std::string expected = Describe(c.events);
  EXPECT_EQ(Describe(Parse(c.input, {})), expected) << "whole";
  // Starting at 1 and stopping before the size keeps both chunks non-empty. A three-byte note is
  // split at 1 and at 2; a one-byte input is not split.
  for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
    EXPECT_EQ(Describe(Parse(c.input, {cut})), expected) << "split at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < c.input.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(Describe(Parse(c.input, everyByte)), expected) << "one-byte chunks";
}

// GoogleTest takes only letters, digits and underscores in these names, so "note on" becomes
// note_on. Names must still differ after the replacement.
INSTANTIATE_TEST_SUITE_P(Rows, ParserTableTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// The total counts the F0 and the F7, so it must be at least 2. The filler 0x11 is below 0x80 and
// so is a data byte.
Bytes SysexOfLength(std::size_t total) {
  Bytes bytes(total, 0x11);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

TEST(ParserSysexLimit, PassesExactly32000BytesAndDropsOneMore) {
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1000}}) {
    Bytes longest = SysexOfLength(kMaxSysexBytes);
    std::vector<std::size_t> cuts;
    // A chunk of 0 means no cuts; without the test for it the step would be 0 and the loop would
    // never end.
    for (std::size_t at = chunk; chunk && at < longest.size(); at += chunk) cuts.push_back(at);
    auto events = Parse(longest, cuts);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].isSysex);
    EXPECT_EQ(events[0].sysex, std::string(longest.begin(), longest.end()));
  }

  // The note after the oversized message must be the one event posted, which shows both that the
  // message was dropped and that parsing goes on after its F7.
  Bytes tooLong = SysexOfLength(kMaxSysexBytes + 1);
  // One byte at a time: GCC 12 at -O3 misreads a range insert here as out of bounds.
  for (std::uint8_t byte : {0x90, 0x3C, 0x40}) tooLong.push_back(byte);
  auto events = Parse(tooLong, {});
  ASSERT_EQ(events.size(), 1u) << Describe(events);
  EXPECT_FALSE(events[0].isSysex);
  EXPECT_EQ(events[0].message, 0x00403C90u);
}

// A message that never ends (a stuck or hostile sender) must not grow the
// buffer past the largest message that could still be posted.
TEST(ParserSysexLimit, AnEndlessMessageHoldsNoMoreThanTheLimit) {
  MidiRecorder recorded;
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&MidiRecorder::FromPort});
  const Bytes start{0xF0};
  const Bytes body(4096, 0x22);
  link.ParseMidiBytes(start.data(), start.size());
  // Twenty rounds add 81920 data bytes and no F7, so the message stays open.
  for (int i = 0; i < 20; ++i) link.ParseMidiBytes(body.data(), body.size());
  // The parser must still count itself inside the message, although it holds only a bounded part
  // of it.
  EXPECT_TRUE(link.parser.CollectingSysex());
  EXPECT_LE(link.parser.SysexBytesHeld(), kMaxSysexBytes);
  EXPECT_TRUE(recorded.Drain().empty());
}

// Where chunks were lost on their way to the parser, a message begun before
// the gap is dropped, not finished with the bytes after it, and parsing goes
// on from the next status byte.
TEST(ParserPosting, AfterAGapAMessageBegunBeforeIsDropped) {
  MidiRecorder recorded;
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&MidiRecorder::FromPort});
  // The note is left unfinished and F0 opens a system-exclusive message, so one is under way when
  // the gap comes.
  const std::uint8_t begun[] = {0x90, 0x3C, 0xF0, 0x01};
  link.ParseMidiBytes(begun, sizeof begun);
  // Stands for the gap. Without it, 02 F7 would complete F0 01 and a system-exclusive event would
  // come out before the note.
  link.parser.Reset();
  // After the reset 02, F7 and 40 belong to nothing; 90 starts the only message that is posted.
  const std::uint8_t after[] = {0x02, 0xF7, 0x40, 0x90, 0x3C, 0x40};
  link.ParseMidiBytes(after, sizeof after);
  auto events = recorded.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].isSysex);
  EXPECT_EQ(events[0].message, 0x00403C90u);
}

std::string gHandOffLog;
bool HandOff(const std::uint8_t* bytes, std::size_t count) {
  // The count is passed on because a chunk has no terminating zero and may hold zero bytes.
  gHandOffLog.append(reinterpret_cast<const char*>(bytes), count);
  return true;
}

// A link with a hand-off parses nothing on the library's thread: each chunk
// goes to the hand-off whole, for the thread behind it.
TEST(ParserPosting, AHandOffTakesEachChunkUnparsed) {
  MidiRecorder recorded;
  gHandOffLog.clear();
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&MidiRecorder::FromPort}, &HandOff);
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  OnPortData(0, note, 3, &link);
  // Two bytes are an unfinished note, yet they must arrive just as they are.
  OnPortData(0, note, 2, &link);
  EXPECT_EQ(gHandOffLog, std::string("\x90\x3C\x40\x90\x3C"));
  EXPECT_TRUE(recorded.Drain().empty());
}

std::string gRouteLog;

// Logs only the status, which is the low byte of message: 0x00403C90 gives "90 ". A
// system-exclusive event is logged as F0.
void LogEvent(const MidiEvent& event) {
  char item[16];
  std::snprintf(item, sizeof item, "%X ", event.isSysex ? 0xF0u : event.message & 0xFF);
  gRouteLog += item;
}

void LogEndOfChunk() { gRouteLog += "| "; }

// A route that sends on at once hears of each chunk's end after the chunk's
// last finished message, also when a message is still unfinished or none
// finished at all.
TEST(ParserPosting, EachChunkEndsAfterItsLastFinishedMessage) {
  gRouteLog.clear();
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&LogEvent, &LogEndOfChunk});
  // The first chunk finishes 90 and leaves 80 3C waiting. The second finishes 80, passes F8 and
  // opens a system-exclusive message, the third finishes nothing, and the F7 in the fourth ends
  // it. Each chunk adds one bar.
  const Bytes chunks[] = {{0x90, 0x3C, 0x40, 0x80, 0x3C}, {0x40, 0xF8, 0xF0, 0x01}, {0x02}, {0xF7}};
  for (const auto& chunk : chunks) {
    OnPortData(0, chunk.data(), static_cast<std::int32_t>(chunk.size()), &link);
  }
  EXPECT_EQ(gRouteLog, "90 | 80 F8 | | F0 | ");
}

TEST(ParserPosting, IgnoresEmptyOrMissingData) {
  MidiRecorder recorded;
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&MidiRecorder::FromPort});
  // A complete note, so a call that wrongly read it through the link would leave an event in the
  // recorder. The call with a null link has no route to record through and only has to return.
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  OnPortData(0, note, 3, nullptr);
  OnPortData(0, nullptr, 3, &link);
  OnPortData(0, note, 0, &link);
  OnPortData(0, note, -3, &link);
  EXPECT_TRUE(recorded.Drain().empty());
}

}  // namespace
