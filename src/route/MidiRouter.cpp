/*
 * Carries MIDI over two independent paths. PostToPort queues events under the writer's lock, and
 * Write swaps out the whole queue and hands it to the port function. DeliverFromPort copies raw
 * chunks into a lock-free ring and releases a semaphore; Deliver copies them out and calls the
 * parser. Until StartDelivery has run, chunks are refused and counted as dropped.
 */
#include "route/MidiRouter.h"

#include <cstring>
#include <utility>

#include "hub/MidiMonitor.h"

std::atomic<MidiRouter*> gMidiRouter{nullptr};

namespace {

constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);
// In a chunk's length: chunks were dropped just before it.
constexpr std::uint32_t kAfterGap = 0x80000000u;

// Rounds up to a power of two, because the copies find a ring index by masking with size - 1: 1000
// becomes 1024.
std::size_t RingSize(std::size_t wanted) {
  std::size_t size = 64;
  while (size < wanted) size *= 2;
  return size;
}

}  // namespace

MidiRouter::MidiRouter(PortWrite write, const Settings& settings)
    : write_(write),
      toPortMessages_(settings.toPortMessages),
      toPortSysexBytes_(settings.toPortSysexBytes),
      raise_(settings.raise),
      ring_(RingSize(settings.fromPortRingBytes)),
      writer_(settings.startThread),
      delivery_(settings.startThread) {
  // The delivery thread sleeps on this semaphore, so a stop has to release it for Deliver to reach
  // its Stopping() check.
  delivery_.SetStopWake([this] { chunksWaiting_.Release(); });
  {
    std::lock_guard<std::mutex> guard(writer_.Mutex());
    writerRunning_ = writer_.Start([this] { Write(); });
  }
}

MidiRouter::~MidiRouter() {
  writer_.Stop();
  delivery_.Stop();
  writer_.Join();
  delivery_.Join();
}

bool MidiRouter::PostToPort(MidiEvent&& event) {
  const std::size_t bytes = event.isSysex ? event.sysex.size() : 0;
  {
    std::lock_guard<std::mutex> guard(writer_.Mutex());
    // The subtraction cannot wrap, as the queued bytes never exceed the limit. With a limit of 100
    // and 90 queued, 10 bytes fit and 11 are refused; a short message counts as 0.
    if (!writerRunning_ || toPort_.size() >= toPortMessages_ || bytes > toPortSysexBytes_ - toPortSysexQueued_) {
      droppedToPort_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    toPortSysexQueued_ += bytes;
    toPort_.push_back(std::move(event));
  }
  writer_.Wake();
  return true;
}

// Takes what waits all at once, so the posters meet the lock only for a
// moment, and writes it in order outside the lock.
void MidiRouter::Write() {
  if (raise_) raise_("writer into the port");
  std::deque<MidiEvent> batch;
  for (;;) {
    {
      auto lock = writer_.Lock();
      if (!writer_.Wait(lock, [this] { return !toPort_.empty(); })) return;
      // The empty batch becomes the new queue, so the byte count restarts at zero; events being
      // written no longer count against either limit.
      batch.swap(toPort_);
      toPortSysexQueued_ = 0;
    }
    // Counted once written, as what is read from the port is once sent.
    for (const MidiEvent& event : batch) {
      write_(event);
      NoteMidi(event, MidiDirection::ToPort);
    }
    batch.clear();
  }
}

void MidiRouter::StartDelivery(PortRead read) {
  // Set before the thread starts, which reads it without a lock.
  read_ = read;
  delivery_.Start([this] { Deliver(); });
}

void MidiRouter::CopyIn(std::size_t at, const void* from, std::size_t count) {
  const std::size_t mask = ring_.size() - 1;
  const auto* bytes = static_cast<const std::uint8_t*>(from);
  // Positions are masked only here: in a 64-byte ring, 4 bytes at position 126 start at index 62,
  // so 2 go there and 2 to index 0.
  const std::size_t first = std::min(count, ring_.size() - (at & mask));
  std::memcpy(&ring_[at & mask], bytes, first);
  std::memcpy(&ring_[0], bytes + first, count - first);
}

void MidiRouter::CopyOut(std::size_t at, void* to, std::size_t count) const {
  const std::size_t mask = ring_.size() - 1;
  auto* bytes = static_cast<std::uint8_t*>(to);
  const std::size_t first = std::min(count, ring_.size() - (at & mask));
  std::memcpy(bytes, &ring_[at & mask], first);
  std::memcpy(bytes + first, &ring_[0], count - first);
}

bool MidiRouter::DeliverFromPort(const std::uint8_t* bytes, std::size_t count) {
  if (bytes == nullptr || count == 0) return true;
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  // The length prefix needs room too: with 24 bytes free, a chunk of 20 fits and one of 21 is
  // dropped.
  if (!delivery_.Started() || kLengthBytes + count > ring_.size() - (head - tail)) {
    droppedFromPort_.fetch_add(1, std::memory_order_relaxed);
    gap_ = true;
    return false;
  }
  const auto length = static_cast<std::uint32_t>(count) | (gap_ ? kAfterGap : 0);
  gap_ = false;
  CopyIn(head, &length, kLengthBytes);
  CopyIn(head + kLengthBytes, bytes, count);
  // Stored after both copies, so a consumer that sees the new head also sees the whole chunk.
  head_.store(head + kLengthBytes + count, std::memory_order_release);
  chunksWaiting_.Release();
  return true;
}

void MidiRouter::Deliver() {
  if (raise_) raise_("delivery thread from the port");
  std::vector<std::uint8_t> chunk;
  for (;;) {
    chunksWaiting_.Acquire();
    if (delivery_.Stopping()) return;
    // Each release stands for one chunk, but a chunk may already have been
    // taken with an earlier one: the ring itself says what waits.
    for (;;) {
      const std::size_t tail = tail_.load(std::memory_order_relaxed);
      if (head_.load(std::memory_order_acquire) == tail) break;
      std::uint32_t header = 0;
      CopyOut(tail, &header, kLengthBytes);
      const std::uint32_t length = header & ~kAfterGap;
      chunk.resize(length);
      CopyOut(tail + kLengthBytes, chunk.data(), length);
      // The chunk is already copied out, so its room is given back before the parser runs, however
      // long that takes.
      tail_.store(tail + kLengthBytes + length, std::memory_order_release);
      read_(chunk.data(), chunk.size(), (header & kAfterGap) != 0);
    }
  }
}

bool PostMidiToPort(MidiEvent&& event) {
  MidiRouter* router = gMidiRouter.load(std::memory_order_acquire);
  return router != nullptr && router->PostToPort(std::move(event));
}

bool DeliverMidiFromPort(const std::uint8_t* bytes, std::size_t count) {
  MidiRouter* router = gMidiRouter.load(std::memory_order_acquire);
  return router != nullptr && router->DeliverFromPort(bytes, count);
}
