/*
 * Drives the USB MIDI link against a fake usbmux, so that connections, framing and failures run on
 * real threads without a device. A test lists devices in the fake, starts a manager through the
 * fixture, waits for the resulting stream, then pushes bytes in or sends events out and compares
 * what arrives on the other side. Results come from other threads, so the tests wait on a
 * condition before they read counts or bytes. The fixture publishes the manager and the way out
 * through process-wide pointers, which must be cleared before the objects behind them go. Queue
 * limits and batching are tested on a lone sender whose first write is held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "osc/MidiPacket.h"
#include "route/WayOut.h"
#include "support/FakeUsbMux.h"
#include "support/UsbLinkTestPeer.h"
#include "support/UsbSenderTestPeer.h"
#include "usb/UsbLinkManager.h"

namespace {

// Long enough that only the first poll runs within a test. An ended connection therefore stays in
// the map, and no reconnection disturbs the counts.
constexpr auto kNoRepoll = std::chrono::hours(1);
constexpr auto kFastPoll = std::chrono::milliseconds(20);

// Half-open range: Slice(a, 4, 9) gives the five bytes at offsets 4 to 8. The caller must keep
// from <= to <= size, as nothing is checked here.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

MidiEvent NoteOn() {
  MidiEvent event;
  event.message = 0x00403C90;
  return event;
}

MidiEvent Sysex() {
  MidiEvent event;
  event.isSysex = true;
  // The explicit size 6 fixes the length whatever the bytes are. A string built from the pointer
  // alone would stop at the first zero byte if one were ever added.
  event.sysex = std::string("\xF0\x7E\x7F\x06\x01\xF7", 6);
  return event;
}

// One event read from the port, handed on as the window thread does.
// One event read from the port with nothing behind it.
void FromPort(const MidiEvent& event) {
  // The pointer is loaded once, so the null check and the call use the same value. Send is called
  // directly, without SendMidiFromPort, so the event is not held back until EndMidiFromPortBurst.
  if (WayOut* wayOut = gWayOut.load()) wayOut->Send(event);
}

// The length prefix is little-endian and does not count itself: 0x10 is 16, made of 8 bytes of
// padded address, 4 of type tag and 4 of message. The whole frame is 20 bytes, the figure behind
// the 20, 60 and 80 in the tests below. The message 0x00403C90 goes out highest byte first.
const Bytes kNoteOnFrame = Concat({Bytes{0x10, 0, 0, 0}, Text(std::string("/midi\0\0\0,m\0\0", 12)),
                                   Bytes{0x00, 0x40, 0x3C, static_cast<char>(0x90)}});
// The six sysex bytes travel as 12 hex digits, and four zeros end the string and pad it to 16.
// With 8 bytes of address and 4 of type tag that makes 28, or 0x1C, so the frame is 32 bytes long.
const Bytes kSysexFrame = Concat({Bytes{0x1C, 0, 0, 0}, Text(std::string("/sysex\0\0,s\0\0F07E7F0601F7\0\0\0\0", 28))});

std::atomic<int> gStartCalls{0};
// Number of the thread start to refuse, counted from 0. No start has the number -1, so that value
// lets them all through.
std::atomic<int> gFailingStart{-1};

std::thread StartOrFail(std::function<void()> body) {
  // The count moves on even when the start is refused, so one number fails once and later starts
  // succeed. That is what lets a retry be tested.
  if (gStartCalls++ == gFailingStart.load()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return std::thread(std::move(body));
}

class UsbLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The global pointers are cleared before the manager is destroyed, so neither is left pointing
    // at a dead object. The outstanding lists are counted last, because the manager may still hold
    // one while it lives.
    gWayOut = nullptr;
    gUsbLinkManager = nullptr;
    manager_.reset();
    EXPECT_EQ(fake_.ListsOutstanding(), 0);
  }

  // Call it once per test: a second call would add another sink to wayOut_ while the first one's
  // manager is already destroyed.
  UsbLinkManager& Start(std::chrono::milliseconds pollInterval = kNoRepoll,
                        platform::ThreadStarter starter = &platform::StartThread) {
    // The manager gets pointers to the fixture's own listener and API table, so both must outlive
    // it. They are declared before manager_ for that reason, as members are destroyed in reverse
    // order.
    manager_ = std::make_unique<UsbLinkManager>(
        &listener_, UsbLinkSettings{&api_, pollInterval, starter, nullptr, &BuildMidiPacket});
    gUsbLinkManager = manager_.get();
    // The way out with the USB sink alone, as the window procedure reaches it.
    wayOut_.AddSink(*manager_);
    // Published only after the sink is added, so an event that finds the way out also finds the
    // USB sink.
    gWayOut = &wayOut_;
    return *manager_;
  }

  // A sender of its own to one listed device whose worker took the packet
  // `first` and is held writing it, so the queue is empty and what a
  // test queues next waits behind it. Null when the stream never came.
  std::shared_ptr<FakeStream> HeldOnFirstFrame(std::unique_ptr<UsbSender>& sender, const Bytes& first) {
    fake_.List("device", 1);
    // Connects by hand, since no manager runs in these tests to poll the list. The first argument
    // is the id the device was listed under.
    const int socket = api_.usbmuxd_connect(1, 8888);
    auto stream = fake_.WaitStream("device");
    if (!stream) return nullptr;
    // The mode must be set before the sender starts. Otherwise the first frame could go straight
    // through and leave nothing held.
    stream->SetSendMode(FakeStream::SendMode::Hold);
    sender = std::make_unique<UsbSender>(socket, api_);
    sender->Start();
    sender->Enqueue(first.data(), static_cast<std::int32_t>(first.size()));
    return stream->WaitHeld() ? stream : nullptr;
  }

  // The sender of the device's connection in the map.
  UsbSender& SenderOf(const std::string& udid) { return UsbLinkTestPeer::SenderOf(*manager_, udid); }

  // The n-th stream to the device, once its connection is in the map.
  std::shared_ptr<FakeStream> Connected(const std::string& udid, std::size_t n = 0) {
    // The stream can exist before the manager has stored its connection, and SenderOf needs the
    // stored one. Comparing sockets also tells a new connection from an earlier one to the same
    // device.
    auto stream = fake_.WaitStream(udid, n);
    if (!stream) return nullptr;
    const bool stored = Eventually([&] { return UsbLinkTestPeer::SocketOf(*manager_, udid) == stream->socket; });
    return stored ? stream : nullptr;
  }

  FakeUsbMux fake_;
  UsbMuxApi api_ = FakeUsbMux::Api();
  RecordingListener listener_;
  std::unique_ptr<UsbLinkManager> manager_;
  WayOut wayOut_;
};

// ---- receiving

struct Step {
  Bytes chunk;
  // A running total since the start of the row, not the number of packets this chunk completes.
  std::size_t deliveredAfter;
};

struct ReassemblyRow {
  const char* name;
  std::vector<Step> steps;
  std::vector<Bytes> packets;
  // True when the input must make the link close the stream.
  bool ends;
};

// GoogleTest calls this to print a parameter, so a failure shows the row's name instead of a dump
// of its bytes. The other row types have one for the same reason.
void PrintTo(const ReassemblyRow& row, std::ostream* os) { *os << row.name; }

const Bytes kPacketA = Text("/midi packet one");
const Bytes kPacketB = Text("/sysex");
// Four bytes plus the length prefix make a frame of exactly eight, the smallest amount the reader
// acts on.
const Bytes kFour = Text("/abc");

// Builds a bare length prefix, lowest byte first, so rows can claim lengths that match no body:
// 0x80000000 becomes 00 00 00 80.
Bytes Length(std::uint32_t n) {
  return Bytes{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
               static_cast<char>(n >> 24)};
}

// A frame is examined once eight bytes are buffered. Frame("x") has five, so it waits; two more
// make seven and it still waits; the next makes eight and it is delivered, leaving three bytes of
// the following frame, which its last five complete. The rows with a bad length append kFour to
// reach those eight bytes, and a valid frame placed after it must not be delivered.
std::vector<ReassemblyRow> ReassemblyRows() {
  const Bytes a = Frame(kPacketA);
  const Bytes four = Frame(kFour);
  const Bytes longest(UsbDeviceConnection::kMaxFrameLength, 'z');
  return {
      {"TwoFramesInOneRead", {{Concat({a, Frame(kPacketB)}), 2}}, {kPacketA, kPacketB}, false},
      {"SplitDownToTheLengthBytes",
       {{Slice(a, 0, 2), 0}, {Slice(a, 2, 4), 0}, {Slice(a, 4, 9), 0}, {Slice(a, 9, 19), 0}, {Slice(a, 19, 20), 1}},
       {kPacketA},
       false},
      {"FiveByteFrameWaitsForEight", {{Frame("x"), 0}, {four, 2}}, {Text("x"), kFour}, false},
      {"SixByteFrameWaitsForEight", {{Frame("xy"), 0}, {four, 2}}, {Text("xy"), kFour}, false},
      {"SevenByteFrameWaitsForEight", {{Frame("xyz"), 0}, {four, 2}}, {Text("xyz"), kFour}, false},
      {"FiveByteFrameGoesAtTheEighthByte",
       {{Frame("x"), 0}, {Slice(four, 0, 2), 0}, {Slice(four, 2, 3), 1}, {Slice(four, 3, 8), 2}},
       {Text("x"), kFour},
       false},
      {"LengthZeroEnds", {{Concat({a, Length(0), kFour, a}), 1}}, {kPacketA}, true},
      {"LengthMinimumEnds", {{Concat({a, Length(0x80000000u), kFour, a}), 1}}, {kPacketA}, true},
      {"LengthMinusOneEnds", {{Concat({Length(0xFFFFFFFFu), kFour, a}), 0}}, {}, true},
      {"LongestFrameIsDelivered", {{Frame(longest), 1}, {a, 2}}, {longest, kPacketA}, false},
      {"OverLongFrameEndsBeforeItsBody",
       {{Concat({a, Length(UsbDeviceConnection::kMaxFrameLength + 1u), kFour}), 1}},
       {kPacketA},
       true},
      {"HugeLengthEnds", {{Concat({Length(0x7FFFFFFFu), kFour}), 0}}, {}, true},
  };
}

class FrameReassembly : public UsbLinkTest, public ::testing::WithParamInterface<ReassemblyRow> {};

TEST_P(FrameReassembly, DeliversWholeFramesInOrder) {
  const ReassemblyRow& row = GetParam();
  fake_.List("device", 1);
  Start();
  auto stream = fake_.WaitStream("device");
  ASSERT_TRUE(stream);

  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    stream->Push(row.steps[i].chunk);
    // The count is compared once the pushed bytes have been read, so a packet delivered one step
    // early or late fails at that step and not just in the final list.
    ASSERT_TRUE(stream->WaitDrained());
    EXPECT_EQ(listener_.Packets().size(), row.steps[i].deliveredAfter) << "after step " << i;
  }
  if (row.ends) {
    ASSERT_TRUE(stream->WaitDisconnected());
    // Exactly one call, because a second disconnect would act on a socket that is already closed.
    EXPECT_EQ(stream->DisconnectCalls(), 1);
  } else {
    EXPECT_FALSE(stream->Disconnected());
  }
  EXPECT_EQ(listener_.Packets(), row.packets);
  EXPECT_TRUE(listener_.AllFromUsb());
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameReassembly, ::testing::ValuesIn(ReassemblyRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbLinkTest, PacketsReceivedWhileSwitchedOffAreDropped) {
  fake_.List("device", 1);
  UsbLinkManager& manager = Start();
  auto stream = fake_.WaitStream("device");
  ASSERT_TRUE(stream);

  manager.SetEnabled(false);
  stream->Push(Frame(kPacketA));
  // The frame has to be read while the link is still off. Without this wait it might be read after
  // the switch back on and be delivered.
  ASSERT_TRUE(stream->WaitDrained());
  EXPECT_TRUE(listener_.Packets().empty());

  manager.SetEnabled(true);
  stream->Push(Frame(kPacketB));
  ASSERT_TRUE(listener_.WaitPackets(1));
  EXPECT_EQ(listener_.Packets(), std::vector<Bytes>{kPacketB});
  EXPECT_FALSE(stream->Disconnected());
}

// ---- sending

struct EnqueueRow {
  const char* name;
  // Packet sizes without the four length bytes that the queue also counts.
  std::vector<std::int32_t> sizes;
  bool ends;
};

void PrintTo(const EnqueueRow& row, std::ostream* os) { *os << row.name; }

class EnqueueLimits : public UsbLinkTest, public ::testing::WithParamInterface<EnqueueRow> {};

TEST_P(EnqueueLimits, QueueHoldsOneMebibyteAnd1024Frames) {
  const EnqueueRow& row = GetParam();
  std::unique_ptr<UsbSender> held;
  auto stream = HeldOnFirstFrame(held, kFour);
  ASSERT_TRUE(stream);
  UsbSender& sender = *held;
  // Starts with the held frame, four length bytes and the four of kFour. It has left the queue, so
  // it does not count towards the limits.
  std::size_t expected = 8;
  for (std::int32_t size : row.sizes) {
    // A negative size gets an empty buffer here, but it is still passed on unchanged to Enqueue
    // below.
    const Bytes packet(static_cast<std::size_t>(std::max(size, 0)), 'q');
    sender.Enqueue(packet.data(), size);
    if (size > 0) expected += static_cast<std::size_t>(size) + 4;
  }
  // Checked while the worker is still held, so it is Enqueue itself that stops the sender and not
  // a later write.
  EXPECT_EQ(sender.Stopped(), row.ends);
  stream->ReleaseHold();

  if (row.ends) {
    // Joining first means the worker can write nothing more. The 8 bytes then show that the held
    // frame was finished and the queued ones were dropped.
    sender.StopAndJoin();
    EXPECT_EQ(stream->Sent().size(), 8u);
  } else {
    ASSERT_TRUE(stream->WaitSent(expected));
    EXPECT_EQ(stream->Sent().size(), expected);
    EXPECT_FALSE(sender.Stopped());
  }
}

// The limits include the prefixes: 1,048,572 + 4 is exactly 1,048,576 bytes, and 2 * (524,284 + 4)
// gives the same. The rows with 1024 and 1025 packets queue 8 bytes a frame, about 8 KiB, so there
// only the frame count can end the connection.
INSTANTIATE_TEST_SUITE_P(Rows, EnqueueLimits,
                         ::testing::Values(EnqueueRow{"ExactlyOneMebibyteIsQueued", {1'048'572}, false},
                                           EnqueueRow{"OneByteMoreEnds", {1'048'573}, true},
                                           EnqueueRow{"TwoFramesToExactlyOneMebibyte", {524'284, 524'284}, false},
                                           EnqueueRow{"TwoFramesOneByteOver", {524'284, 524'285}, true},
                                           EnqueueRow{"ThousandTwentyFourFrames", std::vector<std::int32_t>(1024, 4),
                                                      false},
                                           EnqueueRow{"OneFrameMoreEnds", std::vector<std::int32_t>(1025, 4), true},
                                           EnqueueRow{"EmptyPacketIsIgnored", {0, -1}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PassRow {
  const char* name;
  FakeStream::SendMode mode;
  int maxSends;  // for the frames queued behind the held one; 0: not counted
};

void PrintTo(const PassRow& row, std::ostream* os) { *os << row.name; }

class OnePass : public UsbLinkTest, public ::testing::WithParamInterface<PassRow> {};

// Frames queued while the worker writes leave together in its next pass,
// whole and in their order, however little the device takes per call.
TEST_P(OnePass, FramesQueuedMeanwhileLeaveTogetherWholeAndInOrder) {
  const PassRow& row = GetParam();
  std::unique_ptr<UsbSender> held;
  auto stream = HeldOnFirstFrame(held, kFour);
  ASSERT_TRUE(stream);
  UsbSender& sender = *held;
  Bytes expected = Frame(kFour);
  // Mixed sizes put frame boundaries at uneven offsets. The five frames add 324 + 5 * 4 = 344
  // bytes to the 8 already held.
  for (std::size_t size : {1u, 16u, 5u, 300u, 2u}) {
    Bytes packet(size);
    // The fill starts at a different value for each size, so swapped or torn frames show up in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<char>(size + i);
    sender.Enqueue(packet.data(), static_cast<std::int32_t>(size));
    expected = Concat({expected, Frame(packet)});
  }
  // Set before the release, so the pass that takes the queued frames already runs in the row's
  // mode.
  stream->SetSendMode(row.mode);
  stream->ReleaseHold();
  ASSERT_TRUE(stream->WaitSent(expected.size()));
  EXPECT_EQ(stream->Sent(), expected);
  if (row.maxSends) {
    // The worker's writes: the held one and those of the next pass.
    EXPECT_LE(stream->SendCalls() - stream->SendNowCalls(), 1 + row.maxSends);
  }
  EXPECT_FALSE(sender.Stopped());
}

INSTANTIATE_TEST_SUITE_P(Modes, OnePass,
                         ::testing::Values(PassRow{"DeviceTakesAll", FakeStream::SendMode::Accept, 1},
                                           PassRow{"DeviceTakesSevenBytesACall", FakeStream::SendMode::Trickle, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoProgressRow {
  const char* name;
  FakeStream::SendMode mode;
};

void PrintTo(const NoProgressRow& row, std::ostream* os) { *os << row.name; }

class NoProgress : public UsbLinkTest, public ::testing::WithParamInterface<NoProgressRow> {};

TEST_P(NoProgress, OneSecondWithoutProgressEndsTheConnection) {
  fake_.List("device", 1);
  UsbLinkManager& manager = Start();
  auto stream = Connected("device");
  ASSERT_TRUE(stream);
  stream->SetSendMode(GetParam().mode);

  // Taken before the event is sent, so the measured time cannot come out shorter than the wait
  // itself.
  const auto before = std::chrono::steady_clock::now();
  FromPort(NoteOn());
  ASSERT_TRUE(stream->WaitDisconnected());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(manager.ConnectionCount(), 1u);  // until the next poll
}

INSTANTIATE_TEST_SUITE_P(Modes, NoProgress,
                         ::testing::Values(NoProgressRow{"DeviceTakesNothing", FakeStream::SendMode::NoProgress},
                                           NoProgressRow{"SendFails", FakeStream::SendMode::Fail}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbLinkTest, EventsReachEveryDeviceAsFrames) {
  fake_.List("device-b", 2);
  fake_.List("device-a", 1);
  UsbLinkManager& manager = Start();
  auto a = Connected("device-a");
  auto b = Connected("device-b");
  // A null stream fails here, before the loop below would dereference it.
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 2; }));

  FromPort(NoteOn());
  FromPort(Sysex());
  const Bytes expected = Concat({kNoteOnFrame, kSysexFrame});
  for (const auto& stream : {a, b}) {
    ASSERT_TRUE(stream->WaitSent(expected.size()));
    EXPECT_EQ(stream->Sent(), expected);
  }
  EXPECT_EQ(fake_.ConnectPorts(), (std::vector<unsigned>{8888, 8888}));
}

// A chunk's events from the port are one burst: the workers sleep until the
// chunk ends, then each device gets it in one write; the next chunk is a
// burst of its own.
TEST_F(UsbLinkTest, ChunkFromTheBusThreadReachesEachDeviceInOneWrite) {
  fake_.List("device", 1);
  Start();
  auto stream = Connected("device");
  ASSERT_TRUE(stream);
  // If the worker were still busy, it could take up the first event by itself, and the single
  // write expected below would not be certain.
  ASSERT_TRUE(Eventually([&] { return SenderOf("device").WorkerWaits(); }));

  for (int i = 0; i < 3; ++i) {
    SendMidiFromPort(NoteOn());
  }
  EXPECT_TRUE(stream->Sent().empty());
  EndMidiFromPortBurst();
  const Bytes three = Concat({kNoteOnFrame, kNoteOnFrame, kNoteOnFrame});
  ASSERT_TRUE(stream->WaitSent(three.size()));
  EXPECT_EQ(stream->Sent(), three);
  // Three frames, 60 bytes, in one call: the burst is joined before it is written.
  EXPECT_EQ(stream->SendCalls(), 1);

  // The worker must be asleep again, so the next chunk starts from the same state as the first.
  ASSERT_TRUE(Eventually([&] { return SenderOf("device").WorkerWaits(); }));
  SendMidiFromPort(NoteOn());
  EndMidiFromPortBurst();
  ASSERT_TRUE(stream->WaitSent(three.size() + kNoteOnFrame.size()));
  EXPECT_EQ(stream->Sent(), Concat({three, kNoteOnFrame}));
}

struct AtOnceRow {
  const char* name;
  FakeStream::SendMode mode;
  bool takesAll;  // the stream takes every frame the moment it is written
};

void PrintTo(const AtOnceRow& row, std::ostream* os) { *os << row.name; }

class WrittenAtOnce : public UsbLinkTest, public ::testing::WithParamInterface<AtOnceRow> {};

// While a device's worker waits, the caller writes the event to the stream
// itself: a device that takes it all has it before the call returns and the
// worker never writes; what the stream does not take at once is left to the
// worker, and the device still gets every frame whole and in order.
TEST_P(WrittenAtOnce, WithTheWorkerIdleTheCallerWritesAndLeavesTheRestToTheWorker) {
  const AtOnceRow& row = GetParam();
  fake_.List("device", 1);
  Start();
  auto stream = Connected("device");
  ASSERT_TRUE(stream);
  UsbSender* sender = &SenderOf("device");
  // The caller writes by itself only while the worker waits. Without this the first event might be
  // queued, and the check right after the call would fail.
  ASSERT_TRUE(Eventually([&] { return sender->WorkerWaits(); }));
  stream->SetSendMode(row.mode);

  Bytes expected;
  for (int i = 0; i < 4; ++i) {
    // The second event is a sysex, so the frames are 20, 32, 20 and 20 bytes long and a mix-up in
    // their order is visible.
    FromPort(i == 1 ? Sysex() : NoteOn());
    expected = Concat({expected, i == 1 ? kSysexFrame : kNoteOnFrame});
    if (row.takesAll) {
      EXPECT_EQ(stream->Sent(), expected);
    }
  }
  ASSERT_TRUE(stream->WaitSent(expected.size()));
  EXPECT_EQ(stream->Sent(), expected);
  if (row.takesAll) {
    // Equal counts mean that the worker made no write of its own.
    EXPECT_EQ(stream->SendCalls(), stream->SendNowCalls());
  }
  EXPECT_FALSE(sender->Stopped());
}

INSTANTIATE_TEST_SUITE_P(Modes, WrittenAtOnce,
                         ::testing::Values(AtOnceRow{"DeviceTakesAll", FakeStream::SendMode::Accept, true},
                                           AtOnceRow{"DeviceTakesSevenBytesACall", FakeStream::SendMode::Trickle,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OrderRow {
  const char* name;
  // The udid that must be served first; `second` is the one whose lock is held.
  std::string first;
  std::string second;
};

void PrintTo(const OrderRow& row, std::ostream* os) { *os << row.name; }

class FanOutOrder : public UsbLinkTest, public ::testing::WithParamInterface<OrderRow> {};

// The second device's lock is held while the event is fanned out: the first
// device can only get the event if it is served before the second.
TEST_P(FanOutOrder, DevicesAreServedInUdidOrder) {
  const OrderRow& row = GetParam();
  // Listed in the wrong order and with the lower id, so neither listing order nor id order can
  // pass for udid order.
  fake_.List(row.second, 1);
  fake_.List(row.first, 2);
  Start();
  auto first = Connected(row.first);
  auto second = Connected(row.second);
  ASSERT_TRUE(first && second);
  UsbSender* secondSender = &SenderOf(row.second);

  auto held = UsbSenderTestPeer::Hold(*secondSender);
  std::thread fanOut([] { FromPort(NoteOn()); });
  // Kept in a variable and not asserted here: an early return would destroy a joinable
  // std::thread, which terminates the process.
  const bool firstServed = first->WaitSent(20);
  // Must come before the join, as the fan-out thread is blocked on this lock once it reaches the
  // second device.
  held.unlock();
  fanOut.join();
  EXPECT_TRUE(firstServed);
  ASSERT_TRUE(second->WaitSent(20));
  EXPECT_EQ(first->Sent(), kNoteOnFrame);
  EXPECT_EQ(second->Sent(), kNoteOnFrame);
}

// The last row separates byte order from signed char order: 0x7F comes before 0x80 as bytes, but
// as signed values they are 127 and -128 and would be swapped.
INSTANTIATE_TEST_SUITE_P(Rows, FanOutOrder,
                         ::testing::Values(OrderRow{"LastCharacter", "00008101-000A1B2C3D4E5F01",
                                                    "00008101-000A1B2C3D4E5F02"},
                                           OrderRow{"PrefixFirst", "00008101-000A", "00008101-000A1B"},
                                           OrderRow{"UpperCaseBeforeLowerCase", "00008101-000A", "00008101-000a"},
                                           OrderRow{"BytesCompareUnsigned", "device\x7F", "device\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbLinkTest, NothingIsQueuedWhileSwitchedOff) {
  fake_.List("device", 1);
  UsbLinkManager& manager = Start();
  auto stream = Connected("device");
  ASSERT_TRUE(stream);

  manager.SetEnabled(false);
  FromPort(NoteOn());
  manager.SetEnabled(true);
  FromPort(Sysex());
  // Only the 32 bytes of the sysex frame may arrive, beginning with its length 0x1C. A note kept
  // from the time the link was off would come first, with 0x10.
  ASSERT_TRUE(stream->WaitSent(32));
  EXPECT_EQ(stream->Sent().size(), 32u);
  EXPECT_EQ(stream->Sent()[0], 0x1C);
}

TEST_F(UsbLinkTest, SwitchingOffEmptiesQueuesAndEndsOnlyAConnectionMidFrame) {
  fake_.List("busy", 1);
  fake_.List("idle", 2);
  UsbLinkManager& manager = Start();
  auto busy = Connected("busy");
  auto idle = Connected("idle");
  ASSERT_TRUE(busy && idle);
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 2; }));
  busy->SetSendMode(FakeStream::SendMode::Hold);

  // The busy worker is held writing the first frame before the other two
  // are queued: a worker takes everything queued in one pass.
  FromPort(NoteOn());
  // Until the first frame is held, the next two could join it in the same pass, and the 20 bytes
  // expected at the end would become 60.
  ASSERT_TRUE(busy->WaitHeld());
  for (int i = 0; i < 2; ++i) FromPort(NoteOn());
  ASSERT_TRUE(idle->WaitSent(60));
  // The idle worker has also finished with its last frame.
  ASSERT_TRUE(Eventually([&] { return !UsbSenderTestPeer::Writing(SenderOf("idle")); }));

  manager.SetEnabled(false);
  UsbLinkTestPeer::ForEachSender(manager, [](const std::string& udid, UsbSender& sender) {
    EXPECT_EQ(UsbSenderTestPeer::QueuedFrames(sender), 0u) << udid;
    EXPECT_EQ(UsbSenderTestPeer::QueuedBytes(sender), 0u) << udid;
  });
  // The worker finishes the frame it is in, so the device never sees a torn one, and the
  // connection ends after that.
  busy->ReleaseHold();
  ASSERT_TRUE(busy->WaitDisconnected());
  EXPECT_EQ(busy->Sent().size(), 20u);  // the queued frames were never written
  EXPECT_FALSE(idle->Disconnected());

  manager.SetEnabled(true);
  FromPort(NoteOn());
  ASSERT_TRUE(idle->WaitSent(80));
  // The fourth note follows directly on the first three, so the idle connection lost and repeated
  // nothing across the switch.
  EXPECT_EQ(Slice(idle->Sent(), 60, 80), kNoteOnFrame);
  EXPECT_FALSE(idle->Disconnected());
  EXPECT_EQ(fake_.Connects("idle"), 1u);
}

TEST_F(UsbLinkTest, FullQueueEndsOnlyThatConnection) {
  fake_.List("stuck", 1);
  fake_.List("fine", 2);
  UsbLinkManager& manager = Start();
  auto stuck = Connected("stuck");
  auto fine = Connected("fine");
  ASSERT_TRUE(stuck && fine);
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 2; }));
  stuck->SetSendMode(FakeStream::SendMode::Hold);

  // One frame is held in the writer; 1024 more fill the queue; the next ends it.
  constexpr int kEvents = 1 + 1024 + 1;
  // 1024 queued notes take 1024 * 20 = 20,480 bytes, far below one mebibyte, so it is the frame
  // count that ends the stuck connection.
  for (int i = 0; i < kEvents; ++i) {
    FromPort(NoteOn());
    if (i == 0) {
      // The first frame has to leave the queue before the rest are counted; otherwise the limit
      // would be reached one event earlier.
      ASSERT_TRUE(stuck->WaitHeld());
    }
    // Keeps the healthy device's queue short, so only the stuck one fills.
    ASSERT_TRUE(fine->WaitSent(20u * (i + 1)));
  }
  stuck->ReleaseHold();
  ASSERT_TRUE(stuck->WaitDisconnected());
  ASSERT_TRUE(fine->WaitSent(20u * kEvents));
  EXPECT_EQ(fine->Sent().size(), 20u * kEvents);
  EXPECT_FALSE(fine->Disconnected());
}

// ---- discovery

TEST_F(UsbLinkTest, ListedDeviceIsConnectedByTheFirstPoll) {
  fake_.List("device", 5);
  UsbLinkManager& manager = Start();
  ASSERT_TRUE(fake_.WaitStream("device"));
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 1; }));
  EXPECT_EQ(fake_.ConnectPorts(), std::vector<unsigned>{8888});
}

TEST_F(UsbLinkTest, RefusingDeviceIsRetriedAndNeverCounts) {
  fake_.List("device", 5, /*acceptsStreams=*/false);
  UsbLinkManager& manager = Start(kFastPoll);
  // Three attempts show that the polls keep trying after a refusal.
  ASSERT_TRUE(Eventually([&] { return fake_.ConnectPorts().size() >= 3; }));
  EXPECT_EQ(manager.ConnectionCount(), 0u);
}

TEST_F(UsbLinkTest, UnpluggedDeviceLeavesTheMapAndIsConnectedAgainWhenListed) {
  fake_.List("device", 5);
  UsbLinkManager& manager = Start(kFastPoll);
  auto first = fake_.WaitStream("device");
  ASSERT_TRUE(first);

  // Unlisted before the stream closes, so a poll in between cannot connect the device again and
  // upset the count of zero.
  fake_.Unlist("device");
  first->Close();
  ASSERT_TRUE(first->WaitDisconnected());
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 0; }));
  EXPECT_EQ(first->DisconnectCalls(), 1);

  fake_.List("device", 6);
  // Index 1 is the second stream opened to this udid. Index 0 would return the closed one.
  auto second = fake_.WaitStream("device", 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return manager.ConnectionCount() == 1; }));
  second->Push(Frame(kPacketA));
  ASSERT_TRUE(listener_.WaitPackets(1));
}

TEST_F(UsbLinkTest, DeviceListedTwiceGetsOneConnection) {
  fake_.List("device", 5);
  fake_.List("device", 6);
  fake_.List("other", 7);
  UsbLinkManager& manager = Start(kFastPoll);
  // The device listed last serves as the sign that the poll has dealt with both entries of the
  // doubled one.
  ASSERT_TRUE(Connected("other"));
  EXPECT_EQ(fake_.Connects("device"), 1u);
  EXPECT_EQ(manager.ConnectionCount(), 2u);
}

TEST_F(UsbLinkTest, SwitchingOffAndOnKeepsIdleConnections) {
  fake_.List("device", 5);
  UsbLinkManager& manager = Start(kFastPoll);
  auto stream = Connected("device");
  ASSERT_TRUE(stream);
  manager.SetEnabled(false);
  EXPECT_FALSE(manager.IsEnabled());
  manager.SetEnabled(true);
  EXPECT_EQ(manager.ConnectionCount(), 1u);
  FromPort(NoteOn());
  ASSERT_TRUE(stream->WaitSent(20));
  EXPECT_EQ(fake_.Connects("device"), 1u);
}

// ---- threads the system refuses

// Starts are counted from 0: the link thread, then the first connection's
// send worker and its receive worker.
struct RefusedRow {
  const char* name;
  int refusedStart;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class RefusedThread : public UsbLinkTest, public ::testing::WithParamInterface<RefusedRow> {
 protected:
  // Runs before the test body calls Start, so the link thread is start number 0 and the row's
  // number hits the intended worker.
  void SetUp() override {
    gStartCalls = 0;
    gFailingStart = GetParam().refusedStart;
  }
  void TearDown() override {
    // The manager is destroyed first, while the refusal is still set up; the shared value is reset
    // once none of its threads can start another.
    UsbLinkTest::TearDown();
    gFailingStart = -1;
  }
};

TEST_P(RefusedThread, ConnectionClosesItsStreamAndTheNextPollTriesAgain) {
  fake_.List("device", 5);
  UsbLinkManager& manager = Start(kFastPoll, &StartOrFail);
  auto first = fake_.WaitStream("device");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitDisconnected());
  // The stream is closed once although only part of the connection came up. The same check at the
  // end shows that removing the failed connection does not close it again.
  EXPECT_EQ(first->DisconnectCalls(), 1);

  auto second = Connected("device", 1);
  ASSERT_TRUE(second);
  second->Push(Frame(kPacketA));
  ASSERT_TRUE(listener_.WaitPackets(1));
  FromPort(NoteOn());
  ASSERT_TRUE(second->WaitSent(20));
  EXPECT_EQ(first->DisconnectCalls(), 1);
  EXPECT_EQ(manager.ConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Workers, RefusedThread,
                         ::testing::Values(RefusedRow{"SendWorker", 1}, RefusedRow{"ReceiveWorker", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbLinkTest, RefusedLinkThreadLeavesAManagerWithoutConnections) {
  gStartCalls = 0;
  gFailingStart = 0;
  fake_.List("device", 5);
  UsbLinkManager& manager = Start(kFastPoll, &StartOrFail);
  // Reset at once, because this test uses the plain fixture, whose TearDown leaves the value
  // alone. The refusal has already happened inside Start.
  gFailingStart = -1;
  EXPECT_EQ(manager.ConnectionCount(), 0u);
  FromPort(NoteOn());
  manager.SetEnabled(false);
  manager.SetEnabled(true);
  // The link thread does the polling, so without it no connection is attempted even though a
  // device is listed. The calls above must simply return.
  EXPECT_EQ(fake_.ConnectPorts().size(), 0u);
}

}  // namespace
