// What the bridge reports about each MIDI message it hands on: counters for
// the status, and for an attached monitor one entry a message in a bounded
// single-producer ring of its direction (the router's writer thread writes
// into the port; the delivery thread sends what the port gave). Without a
// monitor an event costs one relaxed load; with one, no producer waits: an
// entry that finds its ring full is counted as dropped, and the monitor is
// told how many.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "hub/MidiEvent.h"

enum class MidiDirection : std::uint8_t { ToPort, FromPort };

struct MonitorEntry {
  static constexpr std::size_t kKeptBytes = 20;
  std::int64_t unixMicros = 0;
  MidiDirection direction = MidiDirection::ToPort;
  MidiSource source;
  std::uint32_t length = 0;  // the whole message's
  std::uint8_t kept = 0;     // how many of its first bytes `bytes` holds
  std::uint8_t bytes[kKeptBytes] = {};
};

// The first bytes of an event as it travels: short messages from their packed
// form, system exclusive from its bytes.
MonitorEntry MonitorEntryOf(const MidiEvent& event, MidiDirection direction);

class MidiMonitor {
 public:
  static constexpr std::size_t kCapacity = 4096;  // a direction's; a power of two

  // One monitor at a time; false while another is attached.
  bool Attach();
  void Detach();
  bool Attached() const { return attached_.load(std::memory_order_relaxed); }

  // One producer for each direction, the entry's.
  void Publish(const MonitorEntry& entry);
  // The monitor's thread only: the oldest entry of either direction, false
  // when none waits.
  bool Take(MonitorEntry& entry);
  // Entries that found the ring full since Attach.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Each side's index on a cache line of its own, and each side's copy of
  // the other's, so that a draining monitor does not slow the producer.
  struct Ring {
    alignas(64) std::atomic<std::size_t> head{0};  // next to write; written by the producer
    std::size_t tailSeen = 0;                      // producer only
    alignas(64) std::atomic<std::size_t> tail{0};  // next to read; written by the consumer
    std::size_t headSeen = 0;                      // consumer only
    std::array<MonitorEntry, kCapacity> entries{};

    void Clear();
    bool Push(const MonitorEntry& entry);
    // The oldest entry, left in place; null when none waits.
    const MonitorEntry* Front();
    void Pop() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  };

  std::atomic<bool> attached_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::array<Ring, 2> rings_{};  // by MidiDirection
};

// Each counter has one writer, its direction's thread; read by anyone.
struct MidiTraffic {
  std::atomic<std::uint64_t> toPort{0};
  std::atomic<std::uint64_t> fromPort{0};
};

extern MidiMonitor gMidiMonitor;
extern MidiTraffic gMidiTraffic;

// Each direction's thread calls this for each message it hands on.
inline void NoteMidi(const MidiEvent& event, MidiDirection direction) {
  auto& counter = direction == MidiDirection::ToPort ? gMidiTraffic.toPort : gMidiTraffic.fromPort;
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (gMidiMonitor.Attached()) gMidiMonitor.Publish(MonitorEntryOf(event, direction));
}

// The source that the inbound dispatch stamps on the records a USB receive
// worker hands it: the worker sets it before each packet; UDP records name
// their sender.
void SetThreadMidiSource(MidiSource source);
MidiSource ThreadMidiSource();

// USB connections' numbers and the devices they reach, for the monitor's lines.
std::uint32_t NameUsbSource(const std::string& device);
void ForgetUsbSource(std::uint32_t id);
std::string UsbSourceName(std::uint32_t id);
