#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"
#include "hub/Log.h"
#include "osc/MidiPacket.h"
#include "route/WayOut.h"
#include "support/Deadline.h"

namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool PollUntil(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Collects what the service posts until `predicate` holds for it.
template <typename Predicate>
std::vector<MidiEvent> DrainUntil(MidiRecorder& midi, Predicate predicate) {
  std::vector<MidiEvent> events;
  PollUntil([&] {
    for (auto& event : midi.Drain()) events.push_back(std::move(event));
    return predicate(events);
  });
  return events;
}

// The way out with the manager as its only sink.
void SendMidiToPeers(OSCManager& manager, const MidiEvent& event) {
  WayOut wayOut;
  wayOut.AddSink(manager);
  wayOut.Send(event);
}

TEST(StartupPing, TwelveBytesFromASystemChosenPort) {
  ServiceUnderTest service;
  const auto ping = service.pingReceiver.Receive();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::string(ping->bytes.begin(), ping->bytes.end()), std::string("/ping\0\0\0,\0\0\0", 12));
  EXPECT_NE(ping->sourcePort, service.ReceivePort());
}

TEST(ReceiveThread, DatagramsReachTheDispatchWithTheirSender) {
  ServiceUnderTest service;
  UdpPeer app("127.0.0.3");
  app.SendTo("127.0.0.1", service.ReceivePort(), Raw().Str("/midi").Str(",m").Int(0x00403C90));
  const auto events = DrainUntil(service.midi, [](auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, 0x00403C90u);
  EXPECT_EQ(service.manager->Peers(), std::vector<std::uint32_t>{UdpPeer::Parse("127.0.0.3")});
}

// The largest datagram that is also an OSC packet (a multiple of four bytes
// no larger than IPv4's 65 507); the platform tests send the 65 507 bytes.
TEST(ReceiveThread, LargestOscDatagramArrivesWhole) {
  ServiceUnderTest service;
  // A bundle that fills the datagram with its one note last: a cut datagram
  // would be malformed and dropped whole.
  Bytes packet(65504);
  osc::OutboundPacketStream stream(reinterpret_cast<char*>(packet.data()), packet.size());
  const std::vector<char> filler(65452, 0x55);
  stream << osc::BeginBundleImmediate << osc::BeginMessage("/x")
         << osc::Blob(filler.data(), static_cast<osc::osc_bundle_element_size_t>(filler.size())) << osc::EndMessage
         << osc::BeginMessage("/midi") << osc::MidiMessage(0x00403C90) << osc::EndMessage << osc::EndBundle;
  ASSERT_EQ(stream.Size(), 65504u);
  UdpPeer app("127.0.0.4");
  app.SendTo("127.0.0.1", service.ReceivePort(), packet);
  const auto events = DrainUntil(service.midi, [](auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, 0x00403C90u);
}

TEST(ReceiveThread, EmptyDatagramIsNotHandled) {
  ServiceUnderTest service;
  UdpPeer silent("127.0.0.5");
  UdpPeer talker("127.0.0.6");
  silent.SendTo("127.0.0.1", service.ReceivePort(), "", 0);
  talker.SendTo("127.0.0.1", service.ReceivePort(), Message("/ping"));
  ASSERT_TRUE(PollUntil([&] { return !service.manager->Peers().empty(); }));
  EXPECT_EQ(service.manager->Peers(), std::vector<std::uint32_t>{UdpPeer::Parse("127.0.0.6")});
}

// While another program holds the port the bridge says what works, serves
// USB, and sends no ping that apps could not answer; once the port is free it
// listens, says so once and pings.
TEST(ReceiveThread, TakenPortIsTriedAgainUntilItIsFree) {
  auto holder = std::make_unique<UdpPeer>("0.0.0.0");
  const int port = holder->Port();
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  ServiceUnderTest service(kOscPeerPort, port, 50);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("cannot listen on UDP port " + std::to_string(port) + " ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("apps on the network cannot reach the bridge until it is free; USB and the MIDI port work;"
                        " trying again every 50 ms\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(service.manager->ReceiveEndpoint().port, int{IpEndpointName::ANY_PORT});
  const Bytes midi = Raw().Str("/midi").Str(",m").Int(0x90);
  service.manager->ProcessPacket(midi.data(), static_cast<int>(midi.size()), Usb());
  EXPECT_EQ(service.midi.Drain().size(), 1u);
  // Several tries go by without a ping.
  EXPECT_FALSE(service.pingReceiver.Receive(std::chrono::milliseconds(300)).has_value());

  testing::internal::CaptureStderr();
  holder.reset();
  ASSERT_TRUE(PollUntil([&] { return service.manager->ReceiveEndpoint().port == port; }));
  const auto ping = service.pingReceiver.Receive();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::string(ping->bytes.begin(), ping->bytes.end()), std::string("/ping\0\0\0,\0\0\0", 12));
  UdpPeer app("127.0.0.1");
  app.SendTo("127.0.0.1", port, Raw().Str("/midi").Str(",m").Int(0x00403C90));
  const auto events = DrainUntil(service.midi, [](auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, 0x00403C90u);
  EXPECT_FALSE(service.pingReceiver.Receive(std::chrono::milliseconds(0)).has_value());
  const std::string later = testing::internal::GetCapturedStderr();
  EXPECT_EQ(later, "Quorvane Bridge: listening on UDP port " + std::to_string(port) +
                       " now: apps on the network can reach the bridge\n");
}

// A stop while the thread waits for the port ends the wait at once.
TEST(ReceiveThread, DestroyingAManagerThatWaitsForItsPortEndsAtOnce) {
  UdpPeer holder("0.0.0.0");
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  auto service = std::make_unique<ServiceUnderTest>(kOscPeerPort, holder.Port(), 60000);
  testing::internal::GetCapturedStderr();
  FinishesWithin(std::chrono::milliseconds(1000), "destroying the waiting manager", [&] { service.reset(); });
}

std::thread RefuseThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Without its thread the manager still pings, still serves USB, and is
// destroyed at once.
TEST(ReceiveThread, RefusedThreadStillPingsAndServesUsb) {
  auto service = std::make_unique<ServiceUnderTest>(kOscPeerPort, 0, kRebindIntervalMs, &RefuseThread);
  const auto ping = service->pingReceiver.Receive();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::string(ping->bytes.begin(), ping->bytes.end()), std::string("/ping\0\0\0,\0\0\0", 12));
  const Bytes midi = Raw().Str("/midi").Str(",m").Int(0x00403C90);
  service->manager->ProcessPacket(midi.data(), static_cast<int>(midi.size()), Usb());
  const auto events = service->midi.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, 0x00403C90u);
  FinishesWithin(kStepDeadline, "destroying the manager without a thread", [&] { service.reset(); });
}

// The fan-out goes to each peer's address on the peer port, whatever port
// its packets came from, in ascending address order, one datagram each.
TEST(FanOut, AscendingPeersOnThePeerPort) {
  UdpPeer listener("0.0.0.0");  // receives for every 127.x address, and reports which one
  ServiceUnderTest service(listener.Port());
  const char* order[] = {"127.1.0.5", "127.0.0.2", "127.0.3.1"};
  for (const char* address : order) {
    UdpPeer app(address);
    app.SendTo("127.0.0.1", service.ReceivePort(), Message("/ping"));
  }
  ASSERT_TRUE(PollUntil([&] { return service.manager->Peers().size() == 3; }));

  const MidiEvent note{0x00403C90, false, "", {}, {}};
  const MidiEvent identity{0, true, std::string("\xF0\x7E\x7F\x06\x01\xF7", 6), {}, {}};
  for (const MidiEvent* each : {&note, &identity}) {
    const MidiEvent& event = *each;
    std::vector<char> expected;
    expected.resize(BuildMidiPacket(event, expected));
    SendMidiFromPort(event);  // no way out here: nothing
    SendMidiToPeers(*service.manager, event);
    for (const char* address : {"127.0.0.2", "127.0.3.1", "127.1.0.5"}) {
      const auto datagram = listener.Receive();
      ASSERT_TRUE(datagram.has_value());
      EXPECT_EQ(datagram->destination, UdpPeer::Parse(address));
      EXPECT_EQ(datagram->bytes, expected);
    }
  }
  // One datagram per peer and event: the next one is already the next event's.
  SendMidiToPeers(*service.manager, MidiEvent{0xF8, false, "", {}, {}});
  const auto next = listener.Receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->destination, UdpPeer::Parse("127.0.0.2"));
  EXPECT_EQ(next->bytes.back(), '\xF8');
}

#ifdef _WIN32
// Wine sends from 127.0.0.1 whatever loopback address a socket is bound to
// (tests/unit/CMakeLists.txt leaves three tests above out there). The same
// faults, with senders that Wine can give: one peer on 127.0.0.1, and peers
// that the dispatch registers from their endpoints directly.
TEST(ReceiveThread, DatagramsReachTheDispatchWithTheirSenderFromTheLoopbackAddress) {
  ServiceUnderTest service;
  UdpPeer app("127.0.0.1");
  app.SendTo("127.0.0.1", service.ReceivePort(), Raw().Str("/midi").Str(",m").Int(0x00403C90));
  const auto events = DrainUntil(service.midi, [](auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, 0x00403C90u);
  EXPECT_EQ(service.manager->Peers(), std::vector<std::uint32_t>{UdpPeer::Parse("127.0.0.1")});
}

TEST(FanOut, AscendingPeersOnThePeerPortWhenTheDispatchRegisteredThem) {
  UdpPeer listener("0.0.0.0");  // receives for every 127.x address, and reports which one
  ServiceUnderTest service(listener.Port());
  const Bytes ping = Message("/ping");
  for (const char* address : {"127.1.0.5", "127.0.0.2", "127.0.3.1"}) {
    service.manager->ProcessPacket(ping.data(), static_cast<int>(ping.size()), Udp(address));
  }
  ASSERT_EQ(service.manager->Peers().size(), 3u);
  const MidiEvent note{0x00403C90, false, "", {}, {}};
  std::vector<char> expected;
  expected.resize(BuildMidiPacket(note, expected));
  SendMidiToPeers(*service.manager, note);
  for (const char* address : {"127.0.0.2", "127.0.3.1", "127.1.0.5"}) {
    const auto datagram = listener.Receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->destination, UdpPeer::Parse(address));
    EXPECT_EQ(datagram->bytes, expected);
  }
}
#endif

TEST(FanOut, ProcessWidePointerReachesTheManager) {
  UdpPeer listener("0.0.0.0");
  ServiceUnderTest service(listener.Port());
  const Bytes ping = Message("/ping");
  service.manager->ProcessPacket(ping.data(), static_cast<int>(ping.size()), Udp("127.0.0.9"));
  WayOut wayOut;
  wayOut.AddSink(*service.manager);
  gWayOut = &wayOut;
  SendMidiFromPort(MidiEvent{0x90, false, "", {}, {}});
  gWayOut = nullptr;
  const auto datagram = listener.Receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->destination, UdpPeer::Parse("127.0.0.9"));
}

TEST(FanOut, PeerGetsNothingAfterPong) {
  UdpPeer listener("0.0.0.0");
  ServiceUnderTest service(listener.Port());
  UdpPeer app("127.0.0.7");
  app.SendTo("127.0.0.1", service.ReceivePort(), Message("/ping"));
  ASSERT_TRUE(PollUntil([&] { return service.manager->Peers().size() == 1; }));
  app.SendTo("127.0.0.1", service.ReceivePort(), Message("/pong"));
  ASSERT_TRUE(PollUntil([&] { return service.manager->Peers().empty(); }));
  SendMidiToPeers(*service.manager, MidiEvent{0x90, false, "", {}, {}});
  // Proof that the fan-out ran: a second peer registered afterwards gets the next event.
  const Bytes ping = Message("/ping");
  service.manager->ProcessPacket(ping.data(), static_cast<int>(ping.size()), Udp("127.0.0.8"));
  SendMidiToPeers(*service.manager, MidiEvent{0x80, false, "", {}, {}});
  const auto datagram = listener.Receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->destination, UdpPeer::Parse("127.0.0.8"));
  EXPECT_EQ(datagram->bytes.back(), '\x80');
}

TEST(Lifecycle, DestroyingAWaitingManagerEndsItsThread) {
  auto service = std::make_unique<ServiceUnderTest>();
  UdpPeer app("127.0.0.3");
  app.SendTo("127.0.0.1", service->ReceivePort(), Message("/ping"));
  ASSERT_TRUE(PollUntil([&] { return !service->manager->Peers().empty(); }));  // the loop is running
  FinishesWithin(kStepDeadline, "destroying the manager", [&] { service->manager.reset(); });
}

}  // namespace
