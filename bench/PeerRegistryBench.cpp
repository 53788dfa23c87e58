// The peer registry on the receive thread: a message from a registered peer
// (the common case), and a flood of newcomers once the registry is at its
// bound: one that may take a place makes room by a scan of the registry, one
// of a flood beyond the pace is only looked up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "osc/PeerRegistry.h"

namespace {

std::int64_t gNow = 0;
std::int64_t Clock() { return gNow; }
std::vector<platform::Ipv4Network> NoNetworks() { return {}; }

PeerRegistry Full() {
  PeerPolicy policy;
  policy.scope = PeerPolicy::Scope::AnySource;
  PeerRegistry registry(policy, kMaxPeers, Clock, NoNetworks);
  for (std::uint32_t n = 0; n < kMaxPeers; ++n) registry.Hear(0x0A000000u + n * 7);
  return registry;
}

void BM_KnownPeer(benchmark::State& state) {
  PeerRegistry registry = Full();
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++gNow;
    benchmark::DoNotOptimize(registry.Hear(0x0A000000u + (n++ % kMaxPeers) * 7));
  }
}
BENCHMARK(BM_KnownPeer);

// Each newcomer comes when it may take a place: a scan for the one to replace.
void BM_NewcomerAtTheBound(benchmark::State& state) {
  PeerRegistry registry = Full();
  std::uint32_t n = 0;
  for (auto _ : state) {
    gNow += kDisplacementIntervalMs;
    benchmark::DoNotOptimize(registry.Hear(0x0B000000u + n++));
  }
}
BENCHMARK(BM_NewcomerAtTheBound);

// A flood: nearly every newcomer finds that places were taken too recently.
void BM_NewcomerFlood(benchmark::State& state) {
  PeerRegistry registry = Full();
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++gNow;
    benchmark::DoNotOptimize(registry.Hear(0x0B000000u + n++));
  }
}
BENCHMARK(BM_NewcomerFlood);

void BM_CopyForFanOut(benchmark::State& state) {
  PeerRegistry registry = Full();
  std::vector<std::uint32_t> out;
  for (auto _ : state) {
    registry.CopyAddresses(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyForFanOut);

}  // namespace
