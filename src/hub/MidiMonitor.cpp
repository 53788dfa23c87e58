/*
 * Copies each MIDI event into a fixed-size entry, queues it in the ring of its direction and hands
 * both rings' entries to one reader, oldest front first. Attach claims the reader's role and
 * empties the rings; Publish runs on the producers' side. Beside that it keeps a source for each
 * thread and a locked table of USB device names.
 */
#include "hub/MidiMonitor.h"

#include <chrono>
#include <cstdio>

MidiMonitor gMidiMonitor;
MidiTraffic gMidiTraffic;

namespace {

thread_local MidiSource tSource;

std::mutex gUsbNamesLock;
std::map<std::uint32_t, std::string> gUsbNames;  // under gUsbNamesLock
std::uint32_t gNextUsbId = 1;                    // under gUsbNamesLock

}  // namespace

MonitorEntry MonitorEntryOf(const MidiEvent& event, MidiDirection direction) {
  MonitorEntry entry;
  entry.unixMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  entry.direction = direction;
  entry.source = event.source;
  if (!event.isSysex) {
    entry.length = MidiMessageLength(static_cast<std::uint8_t>(event.message & 0xFF));
    // A data byte, F0 or F7 in the status place has length 0; one byte is kept so that the entry
    // still shows it.
    if (entry.length == 0) entry.length = 1;
    // Lowest byte first: 0x643C90 gives 90 3C 64.
    for (std::uint32_t i = 0; i < entry.length; ++i)
      entry.bytes[i] = static_cast<std::uint8_t>(event.message >> (8 * i));
    entry.kept = static_cast<std::uint8_t>(entry.length);
    return entry;
  }
  // Raw bytes both ways: the network's text was decoded where it arrived.
  entry.length = static_cast<std::uint32_t>(event.sysex.size());
  // `length` keeps the full size: 300 bytes give length 300 and kept 20.
  while (entry.kept < MonitorEntry::kKeptBytes && entry.kept < event.sysex.size()) {
    entry.bytes[entry.kept] = static_cast<std::uint8_t>(event.sysex[entry.kept]);
    ++entry.kept;
  }
  return entry;
}

void MidiMonitor::Ring::Clear() {
  // Moves only the consumer's side, so a producer may push meanwhile.
  headSeen = head.load(std::memory_order_acquire);
  tail.store(headSeen, std::memory_order_release);
}

bool MidiMonitor::Ring::Push(const MonitorEntry& entry) {
  const std::size_t at = head.load(std::memory_order_relaxed);
  // Indices count on and wrap only at the slot access, so the difference is the number waiting. A
  // stale tailSeen can only overstate it, hence the reload before giving up.
  if (at - tailSeen >= kCapacity) {
    tailSeen = tail.load(std::memory_order_acquire);
    if (at - tailSeen >= kCapacity) return false;
  }
  entries[at % kCapacity] = entry;
  // Released after the copy, so Front's acquire sees a whole entry.
  head.store(at + 1, std::memory_order_release);
  return true;
}

const MonitorEntry* MidiMonitor::Ring::Front() {
  const std::size_t at = tail.load(std::memory_order_relaxed);
  if (at == headSeen) {
    headSeen = head.load(std::memory_order_acquire);
    if (at == headSeen) return nullptr;
  }
  return &entries[at % kCapacity];
}

bool MidiMonitor::Attach() {
  bool expected = false;
  if (!attached_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  dropped_.store(0, std::memory_order_relaxed);
  // What an earlier monitor left unread is not this one's.
  for (Ring& ring : rings_) ring.Clear();
  return true;
}

void MidiMonitor::Detach() { attached_.store(false, std::memory_order_release); }

void MidiMonitor::Publish(const MonitorEntry& entry) {
  if (!rings_[entry.direction == MidiDirection::ToPort ? 0 : 1].Push(entry)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// The two directions merged by time, so the monitor reads one conversation.
bool MidiMonitor::Take(MonitorEntry& entry) {
  const MonitorEntry* toPort = rings_[0].Front();
  const MonitorEntry* fromPort = rings_[1].Front();
  if (toPort == nullptr && fromPort == nullptr) return false;
  const bool takeToPort = fromPort == nullptr || (toPort != nullptr && toPort->unixMicros <= fromPort->unixMicros);
  Ring& ring = rings_[takeToPort ? 0 : 1];
  // Copied before Pop, which lets the producer overwrite the slot.
  entry = takeToPort ? *toPort : *fromPort;
  ring.Pop();
  return true;
}

void SetThreadMidiSource(MidiSource source) { tSource = source; }
MidiSource ThreadMidiSource() { return tSource; }

std::uint32_t NameUsbSource(const std::string& device) {
  std::lock_guard<std::mutex> hold(gUsbNamesLock);
  // Numbers count up instead of being reused after ForgetUsbSource, so a waiting entry does not
  // take a later device's name.
  const std::uint32_t id = gNextUsbId++;
  gUsbNames[id] = device;
  return id;
}

void ForgetUsbSource(std::uint32_t id) {
  std::lock_guard<std::mutex> hold(gUsbNamesLock);
  gUsbNames.erase(id);
}

std::string UsbSourceName(std::uint32_t id) {
  std::lock_guard<std::mutex> hold(gUsbNamesLock);
  const auto found = gUsbNames.find(id);
  return found == gUsbNames.end() ? "a USB device" : found->second;
}
