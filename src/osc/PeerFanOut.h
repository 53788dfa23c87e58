// The way from the port to the UDP peers: each peer has a channel of its
// own (on the network, a socket of its own), so a peer whose address stops
// answering holds only its own datagrams and never the others'. The sending
// thread reads an immutable snapshot of the channels that is published whole
// on every change, so no registration, key press or status request holds up
// a send: it takes no lock, allocates nothing and frees nothing (a snapshot
// it may still read is freed by a later change, on the writer's thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/UdpSocket.h"

// A peer whose datagrams keep failing this long (none getting through to the
// system, or the system reporting it unreachable) is set aside: nothing more
// is sent to it until it sends again.
constexpr std::int64_t kSetAsideAfterMs = 10000;
// Failures further apart than this begin a new outage. Above the system's
// address resolution cycle (about 3 s), in which a vanished address takes a
// few datagrams again before its queue is full once more.
constexpr std::int64_t kOutageGapMs = 5000;

// An outage this old is no burst's overflow: the system is asked to hold
// only a few of the peer's datagrams until it answers again (each one held
// for an address that does not answer costs work again when the system gives
// up on it, on whatever processor the sending thread runs).
constexpr std::int64_t kHoldLittleAfterMs = 1000;

// One peer's way out.
class PeerSender {
 public:
  virtual ~PeerSender() = default;
  virtual platform::UdpSendResult Send(const char* data, std::size_t size) = 0;
  // The peer's sends fail (true) or it answers again (false).
  virtual void Failing(bool) {}
};

// What became of the datagrams to one peer.
struct PeerDelivery {
  std::uint64_t sent = 0;
  std::uint64_t full = 0;         // dropped: its socket's buffer was full
  std::uint64_t unreachable = 0;  // dropped: the system reported the host or network unreachable
  std::uint64_t refused = 0;      // dropped: nothing listened on its port
  std::uint64_t failed = 0;       // dropped for another reason, or no socket could be made
  bool setAside = false;
};

class PeerFanOut {
 public:
  using Clock = std::int64_t (*)();  // monotonic milliseconds
  // A channel's sender; null when none can be made (its datagrams count as
  // failed). Called by Add, on the caller's thread.
  using SenderMaker = std::function<std::unique_ptr<PeerSender>(std::uint32_t address)>;

  PeerFanOut(SenderMaker makeSender, Clock clock);
  PeerFanOut(const PeerFanOut&) = delete;
  PeerFanOut& operator=(const PeerFanOut&) = delete;

  // The peers change: each call publishes a new snapshot. Any thread; they
  // take a lock that Send never takes.
  void Add(std::uint32_t address);
  void Remove(std::uint32_t address);
  // A message came from `address`: a peer set aside is sent to again, and its
  // outage is over. True when it had been set aside.
  bool Heard(std::uint32_t address);

  // The same datagram to every peer not set aside: first those whose sends
  // do not fail, then those in an outage, each group in ascending order of
  // address; the sending thread, one at a time. Never blocks; throws
  // nothing.
  void Send(const char* data, std::size_t size);
  // Whether there is anybody to send to, so that an event is not encoded for
  // nobody. Takes no lock.
  bool Empty() const { return empty_.load(std::memory_order_acquire); }

  // Any thread.
  PeerDelivery Delivery(std::uint32_t address) const;
  // The peers set aside since the last call, once each, for the log.
  std::vector<std::uint32_t> TakeNewlySetAside();

 private:
  struct Channel {
    explicit Channel(std::uint32_t address) : address(address) {}
    const std::uint32_t address;
    std::unique_ptr<PeerSender> sender;
    std::atomic<std::uint64_t> sent{0}, full{0}, unreachable{0}, refused{0}, failed{0};
    // Set by the sending thread while sends fail, so that Heard stores
    // nothing for the peers that are fine.
    std::atomic<bool> inOutageVisible{false};
    // Set by Heard, taken by the sending thread.
    std::atomic<bool> heard{false};
    std::atomic<bool> setAside{false};
    std::atomic<bool> setAsideLogged{false};
    // The sending thread's own.
    std::int64_t outageSince = 0;
    std::int64_t lastFailure = 0;
    bool inOutage = false;
    bool later = false;        // in an outage when this event began: sent to after the others
    bool holdsLittle = false;  // its sender was asked to hold little
  };
  using Channels = std::vector<std::shared_ptr<Channel>>;

  // Under writeLock_.
  Channel* Find(std::uint32_t address) const;
  void Publish(std::unique_ptr<const Channels> next);
  void SendTo(Channel& channel, const char* data, std::size_t size, std::int64_t now);
  void EndOutage(Channel& channel);
  void NoteFailure(Channel& channel, platform::UdpSendResult result);

  const SenderMaker makeSender_;
  const Clock clock_;
  mutable std::mutex writeLock_;  // the writers and the other readers; Send never takes it
  // The snapshot in force, ascending by address, and the ones it replaced
  // that the sending thread may still read; under writeLock_.
  std::unique_ptr<const Channels> current_;
  std::vector<std::unique_ptr<const Channels>> retired_;
  // What the sending thread reads: the snapshot in force, and the one it is
  // reading now (null between sends), so that no snapshot is freed under it.
  std::atomic<const Channels*> published_{nullptr};
  std::atomic<const Channels*> reading_{nullptr};
  std::atomic<bool> empty_{true};
  // Channels whose sends are failing now, as the sending thread counts them
  // (one that left in an outage stays counted): while none is, Heard has
  // nothing to look up.
  std::atomic<int> inOutage_{0};
};
