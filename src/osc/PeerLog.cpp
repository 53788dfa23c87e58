#include "osc/PeerLog.h"

#include <string>

#include "hub/Ipv4Text.h"
#include "hub/Log.h"

PeerLog::Refusal PeerLog::NoteRefusal(std::uint32_t address) {
  if (refusedNetworks.size() > kMaxRefusedNetworksLogged) return Refusal::Quiet;
  if (!refusedNetworks.insert(address & kRefusedNetworkMask).second) return Refusal::Quiet;
  return refusedNetworks.size() > kMaxRefusedNetworksLogged ? Refusal::NoMoreLogged : Refusal::Logged;
}

void PeerLog::Write(const Note& note, std::size_t bound, PeerPolicy::Scope scope) {
  const std::uint32_t address = note.address;
  if (note.left && IsInfoLogEnabled()) LogInfo("peer " + DottedAddress(address) + " left");
  switch (note.registration.outcome) {
    case PeerRegistry::Outcome::Known:
      break;
    case PeerRegistry::Outcome::Added:
      if (IsInfoLogEnabled()) LogInfo("peer " + DottedAddress(address) + " registered");
      break;
    case PeerRegistry::Outcome::Replaced:
    case PeerRegistry::Outcome::Deferred:  // received; a peer if received again once the pace allows
      LogDegraded("peer-registry-full",
                  "the peer registry is full (" + std::to_string(bound) +
                      " peers); the peer silent the longest makes room for a new one, for at most " +
                      std::to_string(kMaxDisplacementsPerSecond) + " new ones a second");
      if (note.registration.outcome == PeerRegistry::Outcome::Replaced && IsInfoLogEnabled()) {
        LogInfo("peer " + DottedAddress(address) + " registered in place of " +
                DottedAddress(note.registration.replaced));
      }
      break;
    case PeerRegistry::Outcome::Paced:
      LogDegraded("peer-registry-paced", "peers come and go faster than " + std::to_string(kMaxNewcomersPerSecond) +
                                             " new ones a second beyond the " + std::to_string(bound) +
                                             " the registry holds; the others are registered once the pace allows");
      break;
    case PeerRegistry::Outcome::Refused:  // a registry without room: received, never answered
      break;
  }
  if (note.back && IsInfoLogEnabled())
    LogInfo("peer " + DottedAddress(address) + " sends again: MIDI goes to it again");
  if (note.refusal == Refusal::Logged) {
    LogDegraded("peer-refused " + DottedAddress(address & kRefusedNetworkMask), RefusedSourceText(address, scope));
  } else if (note.refusal == Refusal::NoMoreLogged) {
    LogDegraded("peer-refused-more",
                "messages from sources on still more networks are ignored as well; no more of them are logged");
  }
}
