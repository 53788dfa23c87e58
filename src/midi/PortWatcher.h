// Brings the port back when the bus's server goes away and returns: a thread
// of its own asks the connection's state at a modest rate, drops it once the
// server has gone (nothing is written into a dead port), and connects again
// by the start-up rules as soon as a server answers. Only a bus that reports
// its state (this project's own) is watched; with any other the connection
// simply lasts as long as the process, and nothing is asked of the bus.
// It also says, once, when the system refused the bus library's delivery
// thread (which sends the port's MIDI on) realtime priority: the library
// writes nothing itself.
#pragma once

#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"
#include "platform/Worker.h"

// Often enough that a restarted server has its port back within a second,
// rarely enough that a missing server costs nothing worth measuring.
constexpr int kPortWatchIntervalMs = 500;

class PortWatcher {
 public:
  // Starts watching `link` when the bus reports its state. Only a connection
  // that existed and was lost is made again; a port that could not be
  // connected at start stays as it is.
  PortWatcher(MidiPortLink& link, const BusFunctions& bus, const char* displayName,
              int intervalMs = kPortWatchIntervalMs);
  // Stops the thread; a reconnection under way ends at its next pause.
  ~PortWatcher();
  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  bool Watching() const { return worker_.Started(); }

 private:
  void Check();
  void NoteDeliveryPriority(std::uint64_t connection);

  MidiPortLink& link_;
  const BusFunctions& bus_;
  const char* displayName_;
  const int intervalMs_;
  bool connected_;  // watcher thread only: a connection was there at the last check
  bool lost_ = false;
  std::uint64_t deliveryNoted_ = 0;  // watcher thread only: the connection whose delivery thread was asked about

  platform::Worker worker_;
};
