// What the window thread pays per MIDI message for the status counters and
// the monitor: with no monitor attached (one relaxed load beyond the
// counter), with one attached and draining, and with one that has stopped
// reading (every entry dropped). The baseline is the same loop over the
// event without NoteMidi. A last case is the monitor's own side: taking and
// formatting one line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hub/MidiMonitor.h"
#include "report/MonitorLine.h"

namespace {

MidiEvent Note() {
  MidiEvent event;
  event.message = 0x00643C90;
  event.source = {MidiSource::Kind::Udp, 0x7F000001};
  return event;
}

void BM_Baseline(benchmark::State& state) {
  const MidiEvent event = Note();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&event);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline);

void BM_NoMonitor(benchmark::State& state) {
  const MidiEvent event = Note();
  for (auto _ : state) {
    NoteMidi(event, MidiDirection::FromPort);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NoMonitor);

void BM_MonitorDraining(benchmark::State& state) {
  const MidiEvent event = Note();
  if (!gMidiMonitor.Attach()) state.SkipWithError("attached already");
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    MonitorEntry entry;
    // As the monitor does: a batch, then a short wait.
    while (!stop.load(std::memory_order_relaxed)) {
      while (gMidiMonitor.Take(entry)) benchmark::DoNotOptimize(entry);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) NoteMidi(event, MidiDirection::FromPort);
  stop = true;
  consumer.join();
  state.counters["dropped"] = static_cast<double>(gMidiMonitor.Dropped());
  gMidiMonitor.Detach();
}
BENCHMARK(BM_MonitorDraining);

void BM_MonitorNotReading(benchmark::State& state) {
  const MidiEvent event = Note();
  if (!gMidiMonitor.Attach()) state.SkipWithError("attached already");
  for (auto _ : state) NoteMidi(event, MidiDirection::FromPort);
  gMidiMonitor.Detach();
}
BENCHMARK(BM_MonitorNotReading);

void BM_MonitorLine(benchmark::State& state) {
  const MonitorEntry entry = MonitorEntryOf(Note(), MidiDirection::ToPort);
  for (auto _ : state) benchmark::DoNotOptimize(MonitorLine(entry));
}
BENCHMARK(BM_MonitorLine);

}  // namespace
