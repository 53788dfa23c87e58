// The USB fan-out per event against building the packet alone (the part it
// shares with the UDP fan-out), for 1, 10 and 100 devices; and the receive
// side's throughput cutting a stream of "/midi" frames into packets, through
// the receive worker and in the frame reader alone, at the worker's read
// size and at the awkward read size of 7 bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "osc/MidiPacket.h"
#include "route/WayOut.h"
#include "support/FakeUsbMux.h"
#include "support/UsbLinkTestPeer.h"
#include "support/UsbSenderTestPeer.h"
#include "usb/UsbFrameReader.h"
#include "usb/UsbLinkManager.h"

namespace {

MidiEvent NoteOn() {
  MidiEvent event;
  // The status is in the low byte: 0x90 is a note-on on the first channel, 0x3C is note 60 and
  // 0x40 is velocity 64.
  event.message = 0x00403C90;
  return event;
}

// The total is atomic because the receiving side adds to it while the benchmark thread polls it.
// Adding 4 for each packet's length prefix makes it comparable with the bytes pushed: a 16-byte
// packet counts as 20.
class CountingListener : public InboundPackets {
 public:
  void ProcessPacket(const char*, int size, const IpEndpointName&) override {
    bytes.fetch_add(static_cast<std::uint64_t>(size) + 4);
  }
  std::atomic<std::uint64_t> bytes{0};
};

// True as well when there are no senders, so callers first make sure that the devices are
// connected.
bool QueuesEmpty(UsbLinkManager& manager) {
  bool empty = true;
  UsbLinkTestPeer::ForEachSender(manager, [&](const std::string&, UsbSender& sender) {
    if (UsbSenderTestPeer::QueuedFrames(sender) != 0) empty = false;
  });
  return empty;
}

void BM_BuildMidiPacket(benchmark::State& state) {
  const MidiEvent event = NoteOn();
  for (auto _ : state) {
    // A fresh vector each time, so allocating the packet's buffer is part of the measured cost.
    std::vector<char> packet;
    benchmark::DoNotOptimize(BuildMidiPacket(event, packet));
  }
}
BENCHMARK(BM_BuildMidiPacket);

void BM_SendMidiToUsbDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  FakeUsbMux fake;
  const UsbMuxApi api = FakeUsbMux::Api();
  for (int i = 0; i < devices; ++i) fake.List("device-" + std::to_string(1000 + i), static_cast<std::uint32_t>(i + 1));
  // Declared before the manager, like the fake and its table, so that all three outlive the
  // manager that holds pointers to them.
  CountingListener listener;
  UsbLinkManager manager(
      &listener, UsbLinkSettings{&api, std::chrono::hours(1), &platform::StartThread, nullptr, &BuildMidiPacket});
  // Events sent before every device is connected would reach fewer senders than the argument
  // claims.
  if (!Eventually([&] { return manager.ConnectionCount() == static_cast<std::uint64_t>(devices); })) {
    state.SkipWithError("devices did not connect");
    return;
  }
  // The way out with the USB sink alone: the packet is built once per event.
  WayOut wayOut;
  wayOut.AddSink(manager);
  const MidiEvent event = NoteOn();
  std::int64_t sent = 0;
  for (auto _ : state) {
    wayOut.Send(event);
    // Lets the send workers catch up well before any queue could fill.
    if (++sent % 256 == 0) {
      // The wait for the workers is kept out of the figure, which is the cost of handing an event
      // over.
      state.PauseTiming();
      Eventually([&] { return QueuesEmpty(manager); });
      state.ResumeTiming();
    }
  }
  std::int64_t stopped = 0;
  UsbLinkTestPeer::ForEachSender(manager,
                                 [&](const std::string&, UsbSender& sender) { stopped += sender.Stopped() ? 1 : 0; });
  // Anything but 0 means that the time per event may not cover the full number of devices.
  state.counters["stopped"] = static_cast<double>(stopped);
}
BENCHMARK(BM_SendMidiToUsbDevices)->Arg(1)->Arg(10)->Arg(100);

void BM_ReceiveFrames(benchmark::State& state) {
  FakeUsbMux fake;
  const UsbMuxApi api = FakeUsbMux::Api();
  fake.List("device", 1);
  CountingListener listener;
  UsbLinkManager manager(
      &listener, UsbLinkSettings{&api, std::chrono::hours(1), &platform::StartThread, nullptr, &BuildMidiPacket});
  auto stream = fake.WaitStream("device");
  // The explicit length 16 keeps the embedded zeros, at which a plain C string would end.
  const Bytes frame = Frame(std::string("/midi\0\0\0,m\0\0\0\x40\x3C\x90", 16));
  Bytes chunk;
  while (chunk.size() + frame.size() <= 65536) chunk.insert(chunk.end(), frame.begin(), frame.end());
  std::uint64_t expected = 0;
  for (auto _ : state) {
    stream->Push(chunk);
    // Runs on over all iterations, as the listener's total does. The chunk holds whole frames only
    // (3276 of 20 bytes, 65520 in all), so the total can be reached exactly.
    expected += chunk.size();
    Eventually([&] { return listener.bytes.load() >= expected; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(expected / frame.size()), benchmark::Counter::kIsRate);
}
// Wall time, because the parsing happens on another thread and this one's CPU time would leave it
// out.
BENCHMARK(BM_ReceiveFrames)->UseRealTime();

void BM_UsbFrameReader(benchmark::State& state) {
  const auto readSize = static_cast<std::size_t>(state.range(0));
  const Bytes frame = Frame(std::string("/midi\0\0\0,m\0\0\0\x40\x3C\x90", 16));
  Bytes stream;
  while (stream.size() + frame.size() <= 65536) stream.insert(stream.end(), frame.begin(), frame.end());
  // One reader for the whole run, since a frame cut by a read is completed by later ones. At 7
  // bytes a read, each 20-byte frame spans at least three.
  UsbFrameReader reader;
  std::uint64_t packets = 0;
  const auto deliver = [&](const char*, std::int32_t) {
    ++packets;
    return true;
  };
  for (auto _ : state) {
    const auto* data = reinterpret_cast<const char*>(stream.data());
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
      // The last read takes what is left: at 4096 bytes, 15 full reads and one of 4080.
      reader.Take(data + at, std::min(readSize, stream.size() - at), deliver);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UsbFrameReader)->Arg(4096)->Arg(7);

}  // namespace
