#include "osc/OSCManager.h"

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "hub/Ipv4Text.h"
#include "hub/Log.h"
#include "osc/MidiPacket.h"
#include "osc/PeerPolicy.h"
#include "platform/Keyboard.h"
#include "platform/Time.h"
#include "route/MidiRouter.h"

OSCManager* gOscManager = nullptr;

namespace {

std::int64_t MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now().time_since_epoch())
      .count();
}

UdpService::Settings UdpSettings(const OSCManager::Settings& settings) {
  UdpService::Settings udp;
  udp.network = settings.network;
  udp.receivePort = settings.receivePort;
  udp.peerPort = settings.peerPort;
  udp.pingHost = settings.pingHost;
  udp.pingPort = settings.pingPort;
  udp.rebindInterval = std::chrono::milliseconds(settings.rebindIntervalMs);
  udp.startThread = settings.startThread;
  return udp;
}

}  // namespace

OSCManager::Settings::Settings()
    : registerService(SystemDnsSd),
      post(&PostMidiToPort),
      peerPolicy(PeerPolicyFromEnvironment()),
      keys(RemoteKeysFromEnvironment()) {}

OSCManager::OSCManager() : OSCManager(Settings()) {}

OSCManager::OSCManager(const Settings& settings)
    : post(settings.post),
      peers(settings.peerPolicy, settings.maxPeers, MonotonicMilliseconds, settings.hostNetworks),
      keyWorker(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard(), settings.keys,
                settings.startThread),
      dispatch(settings.keys),
      fanOut([this](std::uint32_t address) { return udp.MakePeerSender(address); }, MonotonicMilliseconds),
      setAsideLog(settings.startThread),
      udp(UdpSettings(settings), *this) {
  if (!settings.keys) LogInfo("remote keys are off (QUORVANE_KEYS): \"/key\" messages are ignored");

  udp.Open();

  if (settings.registerService) {
    try {
      advertiser = std::make_unique<ServiceAdvertiser>(
          settings.registerService(), ToNetworkOrder(static_cast<std::uint16_t>(settings.receivePort)));
    } catch (const std::exception&) {
    }
  }

  udp.Start();
  if (settings.network) {
    // Without the thread the peers are still set aside, only not logged.
    setAsideLog.Start([this] {
      setAsideLog.Every(std::chrono::seconds(1), [this] {
        for (const std::uint32_t address : fanOut.TakeNewlySetAside()) {
          LogInfo("peer " + DottedAddress(address) + " has not been reachable for " +
                  std::to_string(kSetAsideAfterMs / 1000) + " s: nothing is sent to it until it sends again");
        }
      });
    });
  }
}

OSCManager::~OSCManager() {
  udp.Stop();
  setAsideLog.Stop();
  setAsideLog.Join();
  advertiser.reset();
}

IpEndpointName OSCManager::ReceiveEndpoint() const { return udp.ReceiveEndpoint(); }

void OSCManager::FillStatus(BridgeStatus& status) {
  const UdpService::ReceiveState receive = udp.DescribeReceive();
  status.udpListening = receive.listening;
  status.udpPort = receive.port;
  status.udpProblem = receive.problem;
  if (!advertiser) {
    status.advertised = false;
    status.advertisementProblem = "no DNS-SD registration was made";
  } else if (!advertiser->libraryThere()) {
    status.advertisementProblem = std::string("the DNS-SD library ") + QUORVANE_DNSSD_LIBRARY + " is not installed";
  } else {
    status.advertised = advertiser->advertised();
    status.advertisedName = advertiser->advertisedName();
    if (!status.advertised)
      status.advertisementProblem = DnsSdErrorText(advertiser->lastError(), QUORVANE_DNSSD_DAEMON);
  }
  status.keys = dispatch.KeysOn();
  const KeyWorker::Dropped dropped = keyWorker.DroppedCounts();
  status.keysPerChord = kMaxChordKeys;
  status.keysDroppedFromChords = dropped.chordKeys;
  status.keyMessagesDropped = dropped.messages;
  std::lock_guard<std::mutex> guard(lock);
  status.peers = peers.Describe();
  for (PeerStatus& peer : status.peers) {
    const PeerDelivery delivery = fanOut.Delivery(peer.address);
    peer.messagesTo = delivery.sent;
    peer.notSentFull = delivery.full;
    peer.notSentUnreachable = delivery.unreachable;
    peer.notSentRefused = delivery.refused;
    peer.notSentFailed = delivery.failed;
    peer.setAside = delivery.setAside;
  }
  status.refusedMessages = refusedMessages;
  for (const auto& [network, count] : refusedCounts) {
    status.refused.push_back({network, static_cast<std::uint32_t>(std::popcount(kRefusedNetworkMask)), count});
  }
}

std::vector<std::uint32_t> OSCManager::Peers() {
  std::vector<std::uint32_t> addresses;
  std::lock_guard<std::mutex> guard(lock);
  peers.CopyAddresses(addresses);
  return addresses;
}

void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender) {
  ProcessPacket(data, size, sender, platform::MonotonicClock::now());
}

// The lists of one packet live on the stack while it is small, so a short
// message costs no allocation (kept per thread they would need thread-local
// destructors, which mingw's runtime runs after the thread's storage is gone).
void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender,
                               platform::ArrivalTime arrival) {
  alignas(std::max_align_t) std::byte room[4096];
  std::pmr::monotonic_buffer_resource arena(room, sizeof room);
  std::pmr::vector<InboundDecision> decisions(&arena);
  dispatch.Decide(data, size, sender, arrival, decisions);
  if (!decisions.empty()) CarryOut(decisions, sender, arena);
}

void OSCManager::CarryOut(std::pmr::vector<InboundDecision>& decisions, const IpEndpointName& sender,
                          std::pmr::memory_resource& arena) {
  std::pmr::vector<PeerLog::Note> notes(&arena);
  bool refused = false;
  if (sender.address != IpEndpointName::ANY_ADDRESS) {
    // A UDP source that the policy refuses is not received at all, since a
    // forged source could otherwise play and type on this computer.
    const auto source = static_cast<std::uint32_t>(sender.address);
    std::lock_guard<std::mutex> guard(lock);
    refused = !peers.Accepts(source);
    for (const InboundDecision& decision : decisions) {
      if (refused) {
        notes.push_back(Refuse(source));
      } else if (decision.peer == InboundDecision::Peer::Leave) {
        notes.push_back(RemovePeer(source));
      } else {
        notes.push_back(RegisterPeer(source));
      }
    }
  }
  for (const PeerLog::Note& note : notes) PeerLog::Write(note, peers.bound(), peers.policy().scope);
  if (refused) return;
  for (InboundDecision& decision : decisions) {
    switch (decision.action) {
      case InboundDecision::Action::Play:
        post(std::move(decision.event));
        break;
      case InboundDecision::Action::PressKeys:
        // Only the chord's first keys are copied; the keyboard is never waited for.
        keyWorker.Hand(decision.keys, decision.keyAction);
        break;
      case InboundDecision::Action::None:
        break;
    }
  }
}

PeerLog::Note OSCManager::Refuse(std::uint32_t source) {
  ++refusedMessages;
  if (const auto counted = refusedCounts.find(source & kRefusedNetworkMask); counted != refusedCounts.end()) {
    ++counted->second;
  } else if (refusedCounts.size() < kMaxRefusedNetworksLogged) {
    refusedCounts.emplace(source & kRefusedNetworkMask, 1);
  }
  PeerLog::Note note;
  note.address = source;
  note.refusal = peerLog.NoteRefusal(source);
  return note;
}

PeerLog::Note OSCManager::RegisterPeer(std::uint32_t source) {
  PeerLog::Note note;
  note.address = source;
  note.registration = peers.Receive(source);
  switch (note.registration.outcome) {
    case PeerRegistry::Outcome::Known:
      note.back = fanOut.Heard(source);
      break;
    case PeerRegistry::Outcome::Replaced:
      fanOut.Remove(note.registration.replaced);
      fanOut.Add(source);
      break;
    case PeerRegistry::Outcome::Added:
      fanOut.Add(source);
      break;
    case PeerRegistry::Outcome::Deferred:
    case PeerRegistry::Outcome::Paced:
    case PeerRegistry::Outcome::Refused:
      break;
  }
  return note;
}

PeerLog::Note OSCManager::RemovePeer(std::uint32_t source) {
  PeerLog::Note note;
  note.address = source;
  note.left = peers.Remove(source);
  if (note.left) fanOut.Remove(source);
  return note;
}

bool OSCManager::KeysDone(std::chrono::milliseconds limit) { return keyWorker.WaitUntilIdle(limit); }

void OSCManager::SendMidi(OutgoingMidi& midi) {
  try {
    if (!udp.CanSend() || fanOut.Empty()) return;
    const auto packet = midi.Packet(&BuildMidiPacket);
    fanOut.Send(packet.data(), packet.size());
  } catch (const std::exception&) {
  }
}
