#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "route/WayOut.h"

namespace {

int gEncodings = 0;
int gFailuresLeft = 0;  // encodings that fail before one succeeds

// Packet bytes that tell the event apart: its packed message as text.
std::size_t EncodeAsText(const MidiEvent& event, std::vector<char>& buffer) {
  ++gEncodings;
  if (gFailuresLeft > 0) {
    --gFailuresLeft;
    throw std::bad_alloc();
  }
  const std::string text = std::to_string(event.message);
  buffer.assign(text.begin(), text.end());
  buffer.resize(64);
  return text.size();
}

struct Received {
  std::string sink;
  std::string bytes;  // "!" when asking for the packet threw
  const char* data = nullptr;
  bool operator==(const Received& other) const { return sink == other.sink && bytes == other.bytes; }
};

class RecordingSink : public MidiSink {
 public:
  RecordingSink(std::string name, bool asks, std::vector<Received>& log)
      : name_(std::move(name)), asks_(asks), log_(log) {}

  void SendMidi(OutgoingMidi& midi) override {
    if (!asks_) return;
    try {
      const auto packet = midi.Packet(&EncodeAsText);
      log_.push_back({name_, std::string(packet.begin(), packet.end()), packet.data()});
    } catch (const std::bad_alloc&) {
      log_.push_back({name_, "!", nullptr});
    }
  }

 private:
  const std::string name_;
  const bool asks_;
  std::vector<Received>& log_;
};

struct WayOutRow {
  const char* name;
  bool udpAsks;
  bool usbAsks;
  int failures;
  int encodings;
  std::vector<Received> received;
};

void PrintTo(const WayOutRow& row, std::ostream* os) { *os << row.name; }

class WayOutTest : public ::testing::TestWithParam<WayOutRow> {
 protected:
  void SetUp() override {
    gEncodings = 0;
    gFailuresLeft = GetParam().failures;
  }
  void TearDown() override {
    gFailuresLeft = 0;
    gWayOut = nullptr;
  }
};

// Each event is encoded once, only when a sink asks, and every sink that
// asks gets the same bytes, in the order the sinks were added; a failed
// encoding is tried again for the next sink.
TEST_P(WayOutTest, EncodesOnceOnlyWhenAskedAndHandsTheSameBytesToEverySink) {
  const WayOutRow& row = GetParam();
  std::vector<Received> log;
  RecordingSink udp("udp", row.udpAsks, log);
  RecordingSink usb("usb", row.usbAsks, log);
  WayOut wayOut;
  wayOut.AddSink(udp);
  wayOut.AddSink(usb);
  gWayOut = &wayOut;

  MidiEvent event;
  event.message = 0x00403C90;
  SendMidiFromPort(event);
  EXPECT_EQ(gEncodings, row.encodings);
  EXPECT_EQ(log, row.received);
  if (log.size() == 2 && log[0].data != nullptr) {
    EXPECT_EQ(log[0].data, log[1].data);  // one buffer, not a copy per sink
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WayOutTest,
    ::testing::Values(
        WayOutRow{"BothSinksAsk", true, true, 0, 1, {{"udp", "4209808"}, {"usb", "4209808"}}},
        WayOutRow{"OnlyTheSecondAsks", false, true, 0, 1, {{"usb", "4209808"}}},
        WayOutRow{"NoSinkAsks", false, false, 0, 0, {}},
        WayOutRow{"FailedEncodingIsTriedAgainForTheNextSink", true, true, 1, 2, {{"udp", "!"}, {"usb", "4209808"}}},
        WayOutRow{"EncodingThatKeepsFailingReachesNoSink", true, true, 2, 2, {{"udp", "!"}, {"usb", "!"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WayOut, NothingHappensWithoutAProcessWideWayOut) {
  gWayOut = nullptr;
  gEncodings = 0;
  SendMidiFromPort(MidiEvent{});
  EXPECT_EQ(gEncodings, 0);
}

// The buffer is kept from event to event: the next event's bytes are its own.
TEST(WayOut, EachEventGetsItsOwnPacket) {
  gEncodings = 0;
  std::vector<Received> log;
  RecordingSink sink("udp", true, log);
  WayOut wayOut;
  wayOut.AddSink(sink);
  MidiEvent first;
  first.message = 0x90;
  MidiEvent second;
  second.message = 0x7F;
  wayOut.Send(first);
  wayOut.Send(second);
  EXPECT_EQ(gEncodings, 2);
  EXPECT_EQ(log, (std::vector<Received>{{"udp", "144"}, {"udp", "127"}}));
}

}  // namespace
