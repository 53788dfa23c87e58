// Bytes per second through the port parser on a realistic stream: notes,
// controllers under running status, clock bytes and system exclusive; once
// on the bridge's own route from the port (counted and shown to a monitor,
// with no way out open) and once with a counting sink (the parse alone).
#include <benchmark/benchmark.h>

#include <vector>

#include "CountingSink.h"
#include "hub/MidiMonitor.h"
#include "midi/MidiPortLink.h"
#include "route/WayOut.h"
#include "support/FakeBus.h"

namespace {

// One note step is 15 bytes (3 + 1 + 5 + 3 + 3), so a bar is 8 times 15 plus 54 bytes of system
// exclusive, 174 in all, and 64 bars make 11136 bytes.
std::vector<std::uint8_t> RealisticStream() {
  std::vector<std::uint8_t> s;
  for (int bar = 0; bar < 64; ++bar) {
    for (int note = 0; note < 8; ++note) {
      s.insert(s.end(), {0x90, static_cast<std::uint8_t>(60 + note), 100});
      s.push_back(0xF8);
      s.insert(s.end(), {0xB0, 7, static_cast<std::uint8_t>(note * 10), 10, 64});  // running status
      s.insert(s.end(), {0x80, static_cast<std::uint8_t>(60 + note), 0});
      s.insert(s.end(), {0xE0, 0x00, static_cast<std::uint8_t>(0x40 + note)});
    }
    s.insert(s.end(), {0xF0, 0x7E, 0x7F, 0x06, 0x01});
    // The payload stays at 0 to 47, below 0x80, since a byte with the top bit set would be a
    // status byte and not data.
    for (int i = 0; i < 48; ++i) s.push_back(static_cast<std::uint8_t>(i));
    s.push_back(0xF7);
  }
  return s;
}

void BM_ParseMidiBytes(benchmark::State& state) {
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&SendMidiFromPort, &EndMidiFromPortBurst});
  const auto stream = RealisticStream();
  const std::uint64_t before = gMidiTraffic.fromPort.load();
  for (auto _ : state) link.ParseMidiBytes(stream.data(), stream.size());
  const auto events = gMidiTraffic.fromPort.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMidiBytes);

void BM_ParseMidiBytesToSink(benchmark::State& state) {
  BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&CountingParsed});
  const auto stream = RealisticStream();
  const std::uint64_t before = gSunkEvents;
  for (auto _ : state) link.ParseMidiBytes(stream.data(), stream.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(gSunkEvents - before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMidiBytesToSink);

}  // namespace
