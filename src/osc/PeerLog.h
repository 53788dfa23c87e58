// The log lines about UDP peers: registered, registered in place of
// another, left, and sources that are refused. What one message did is noted
// while the manager's lock is held and written once it has been left, since
// the log may wait for its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "osc/PeerPolicy.h"
#include "osc/PeerRegistry.h"

// Refused sources are logged once per network (kRefusedNetworkMask), and
// only for so many networks, so that a flood of forged sources cannot flood
// the log.
constexpr std::size_t kMaxRefusedNetworksLogged = 16;

class PeerLog {
 public:
  enum class Refusal {
    Quiet,         // nothing to log
    Logged,        // the first refused source of its network
    NoMoreLogged,  // one network past the bound: one line says that more are ignored
  };
  // What one message did to the peers.
  struct Note {
    std::uint32_t address = 0;
    PeerRegistry::Registration registration;
    bool left = false;
    bool back = false;  // it had been set aside for not answering, and sends again
    Refusal refusal = Refusal::Quiet;
  };

  // Under the manager's lock: how the refused `address` is logged.
  Refusal NoteRefusal(std::uint32_t address);

  // Outside the lock. `bound` is the registry's size limit, `scope` the
  // policy in force, both named in the lines.
  static void Write(const Note& note, std::size_t bound, PeerPolicy::Scope scope);

 private:
  std::set<std::uint32_t> refusedNetworks;  // those logged, and at most one more
};
