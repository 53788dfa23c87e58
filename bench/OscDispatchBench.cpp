// Inbound dispatch without the network: ProcessPacket on "/midi", "/sysex"
// and a bundle of 16 "/midi" messages, from a UDP sender (which also looks
// the sender up in the peer registry) and from USB, with the window post
// replaced by a counting sink; decoding the text of the longest "/sysex".
// And the outbound side: building "/midi" and a 32 000-byte "/sysex" packet.
#include <benchmark/benchmark.h>

#include <osc/OscOutboundPacketStream.h>

#include <string>
#include <vector>

#include "CountingSink.h"
#include "osc/MidiPacket.h"
#include "osc/OSCManager.h"
#include "osc/SysexText.h"
#include "support/RecordingKeyboard.h"

namespace {

struct Dispatch {
  Dispatch() {
    OSCManager::Settings settings;
    settings.network = false;
    settings.registerService = nullptr;
    settings.keyboard = &keyboard;
    settings.post = &CountingSink;
    manager = std::make_unique<OSCManager>(settings);
  }
  RecordingKeyboard keyboard;
  std::unique_ptr<OSCManager> manager;
};

std::vector<char> MidiMessagePacket() {
  std::vector<char> buffer(64);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage("/midi") << osc::MidiMessage(0x00403C90) << osc::EndMessage;
  // Cuts the buffer to the 16 bytes written: 8 for the padded address, 4 for the type tag and 4
  // for the argument. Run passes the vector's size on as the packet length, so an uncut tail would
  // count as part of the packet.
  buffer.resize(p.Size());
  return buffer;
}

std::vector<char> SysexMessagePacket() {
  // A typical device request: F0 7E 7F 06 01 F7 and 26 bytes of payload.
  std::string text = "F07E7F0601";
  for (int i = 0; i < 26; ++i) text += "2A";
  text += "F7";
  // The text is 64 hex digits for 32 bytes; the extra 64 leave room for the address, the type tag
  // and the string's terminator and padding, which take 16.
  std::vector<char> buffer(text.size() + 64);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage("/sysex") << text.c_str() << osc::EndMessage;
  buffer.resize(p.Size());
  return buffer;
}

std::vector<char> BundlePacket() {
  std::vector<char> buffer(1024);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginBundleImmediate;
  for (int i = 0; i < 16; ++i) {
    // The shift binds tighter than the or, so the note lands in the second-lowest byte: i = 1
    // gives 61, or 0x3D, and the message 0x00403D90.
    p << osc::BeginMessage("/midi") << osc::MidiMessage(0x00400090u | static_cast<std::uint32_t>(60 + i) << 8)
      << osc::EndMessage;
  }
  p << osc::EndBundle;
  buffer.resize(p.Size());
  return buffer;
}

IpEndpointName Sender(std::int64_t usb) { return usb ? IpEndpointName() : IpEndpointName(0x7F000001, 50000); }

void Run(benchmark::State& state, const std::vector<char>& packet, int messagesPerPacket) {
  Dispatch dispatch;
  const IpEndpointName sender = Sender(state.range(0));
  const std::uint64_t before = gSunkEvents;
  for (auto _ : state) dispatch.manager->ProcessPacket(packet.data(), static_cast<int>(packet.size()), sender);
  const auto posted = gSunkEvents - before;
  // A lost message would make dispatch look faster than it is, so the count must match exactly:
  // 1000 iterations of the 16-message bundle must post 16000.
  if (posted != static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(messagesPerPacket)) {
    state.SkipWithError("not every message was posted");
  }
  // Items are messages, not packets, so the bundle's rate compares directly with that of the
  // single message.
  state.SetItemsProcessed(static_cast<std::int64_t>(posted));
  state.SetLabel(state.range(0) ? "usb" : "udp");
}

void BM_ProcessPacketMidi(benchmark::State& state) { Run(state, MidiMessagePacket(), 1); }
BENCHMARK(BM_ProcessPacketMidi)->Arg(0)->Arg(1);

void BM_ProcessPacketSysex(benchmark::State& state) { Run(state, SysexMessagePacket(), 1); }
BENCHMARK(BM_ProcessPacketSysex)->Arg(0)->Arg(1);

void BM_ProcessPacketBundle16(benchmark::State& state) { Run(state, BundlePacket(), 16); }
BENCHMARK(BM_ProcessPacketBundle16)->Arg(0)->Arg(1);

// Done on the receiving thread, under the dispatch's lock.
void BM_SysexBytesFromText64000(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 32000; ++i) text += "7F";
  for (auto _ : state) benchmark::DoNotOptimize(SysexBytesFromText(text));
  state.SetBytesProcessed(state.iterations() * 32000);
}
BENCHMARK(BM_SysexBytesFromText64000);

void BM_BuildMidiPacketMidi(benchmark::State& state) {
  MidiEvent event;
  event.message = 0x00403C90;
  std::vector<char> packet;
  for (auto _ : state) benchmark::DoNotOptimize(BuildMidiPacket(event, packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildMidiPacketMidi);

void BM_BuildMidiPacketSysex32000(benchmark::State& state) {
  MidiEvent event;
  event.isSysex = true;
  event.sysex.assign(32000, '\x11');
  // The first and last bytes are overwritten, not added, so the message stays at 32000 bytes, the
  // figure the byte rate below relies on.
  event.sysex.front() = '\xF0';
  event.sysex.back() = '\xF7';
  std::vector<char> packet;
  for (auto _ : state) benchmark::DoNotOptimize(BuildMidiPacket(event, packet));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 32000);
}
BENCHMARK(BM_BuildMidiPacketSysex32000);

}  // namespace
