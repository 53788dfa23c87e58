// The router: MIDI between the port and the network crosses threads only
// here, through a typed, bounded queue in each direction, and never through
// the window.
//
//   to the port:   any thread (UDP receive, USB workers) -> PostToPort ->
//                  the writer thread -> the port (the single producer the
//                  bus library's send needs)
//   from the port: the bus library's callback -> DeliverFromPort -> a byte
//                  ring it fills without waiting -> the delivery thread ->
//                  the parser and the way out; where the library's own
//                  delivery thread may wait, it parses and sends itself and
//                  the ring stays unused
//
// Each direction is bounded on its own, so a flood one way never takes the
// other's room; both threads run at the realtime standing of the MIDI
// threads. One thread sends from the port, so every endpoint gets the port's
// order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "hub/MidiEvent.h"
#include "platform/Semaphore.h"
#include "platform/Worker.h"

// Messages from the network that may wait for the port at once: far more
// than a period takes, and the port takes one long message per period.
constexpr std::size_t kToPortMessages = 4000;
// System-exclusive bytes among them: 2 MiB, the 4 MiB of text (two characters
// a byte) that arrive for them. What does not fit is dropped at arrival.
constexpr std::size_t kToPortSysexBytes = 2 * 1024 * 1024;
// What the ring from the port holds: chunks waiting for the delivery thread.
constexpr std::size_t kFromPortRingBytes = 1 << 19;

class MidiRouter {
 public:
  // Writes one message into the port; the writer thread only.
  using PortWrite = void (*)(const MidiEvent& event);
  // Hands one chunk of the port's byte stream to the parser; the delivery
  // thread only. `afterGap`: chunks were dropped before this one, so a
  // message begun before it is lost.
  using PortRead = void (*)(const std::uint8_t* bytes, std::size_t count, bool afterGap);

  struct Settings {
    std::size_t toPortMessages = kToPortMessages;
    std::size_t toPortSysexBytes = kToPortSysexBytes;
    std::size_t fromPortRingBytes = kFromPortRingBytes;
    platform::ThreadStarter startThread = &platform::StartThread;
    // Raises each thread of the router as it starts (RaiseMidiThread); null
    // leaves them as they are.
    void (*raise)(const char* role) = nullptr;
  };

  MidiRouter(PortWrite write, const Settings& settings);
  // Stops both threads; what still waits is dropped.
  ~MidiRouter();
  MidiRouter(const MidiRouter&) = delete;
  MidiRouter& operator=(const MidiRouter&) = delete;

  // To the port, in the order posted. Any thread; waits for nobody but the
  // other posters for a moment. False: the direction's share is full (or the
  // writer could not start), and the message is dropped.
  bool PostToPort(MidiEvent&& event);

  // Starts the delivery thread, for a bus library whose callback must not
  // wait. Once.
  void StartDelivery(PortRead read);
  // From the bus library's callback, one thread at a time: the chunk is
  // copied into the ring whole and the call returns; false (the chunk
  // dropped) when the ring has no room for it. The parser is told of the
  // gap, so no message is made of two chunks' pieces.
  bool DeliverFromPort(const std::uint8_t* bytes, std::size_t count);

  std::uint64_t DroppedToPort() const { return droppedToPort_.load(std::memory_order_relaxed); }
  std::uint64_t DroppedFromPort() const { return droppedFromPort_.load(std::memory_order_relaxed); }

 private:
  void Write();
  void Deliver();
  // The ring's bytes at `at`, wrapping.
  void CopyIn(std::size_t at, const void* from, std::size_t count);
  void CopyOut(std::size_t at, void* to, std::size_t count) const;

  const PortWrite write_;
  const std::size_t toPortMessages_;
  const std::size_t toPortSysexBytes_;
  void (*const raise_)(const char* role);

  // To the port: under writer_'s lock.
  std::deque<MidiEvent> toPort_;
  std::size_t toPortSysexQueued_ = 0;
  bool writerRunning_ = false;
  std::atomic<std::uint64_t> droppedToPort_{0};

  // From the port: a single-producer, single-consumer ring of chunks, each a
  // 4-byte length and its bytes. `head_` is written by the producer,
  // `tail_` by the consumer; both only grow.
  std::vector<std::uint8_t> ring_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  // The producer's own: a chunk was dropped since the last one queued, which
  // then carries the mark, so the parser forgets what it had begun.
  bool gap_ = false;
  platform::Semaphore chunksWaiting_;
  PortRead read_ = nullptr;
  std::atomic<std::uint64_t> droppedFromPort_{0};

  // Last, so that they go first: their threads use everything above.
  platform::Worker writer_;
  platform::Worker delivery_;
};

// The router of the running bridge, published once at start-up.
extern std::atomic<MidiRouter*> gMidiRouter;

// A MidiToPort through gMidiRouter; false (dropped) while there is none.
bool PostMidiToPort(MidiEvent&& event);
// The bus library's chunk through gMidiRouter's ring.
bool DeliverMidiFromPort(const std::uint8_t* bytes, std::size_t count);
