#include "osc/OSCManager.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "hub/Ipv4Text.h"
#include "hub/Log.h"
#include "osc/PeerPolicy.h"
#include "platform/Keyboard.h"
#include "platform/Time.h"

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
      post(&PostMidiEvent),
      peerPolicy(PeerPolicyFromEnvironment()),
      keys(RemoteKeysFromEnvironment()) {}

OSCManager::OSCManager(platform::WindowHandle window) : OSCManager(window, Settings()) {}

OSCManager::OSCManager(platform::WindowHandle window, const Settings& settings)
    : window(window),
      post(settings.post),
      peers(settings.peerPolicy, settings.maxPeers, MonotonicMilliseconds, settings.hostNetworks),
      keyEmulator(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard()),
      dispatch(*this, settings.keys),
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
  dispatch.ProcessPacket(data, size, sender, platform::MonotonicClock::now());
}

void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender,
                               platform::ArrivalTime arrival) {
  dispatch.ProcessPacket(data, size, sender, arrival);
}

void OSCManager::HandleKeyMessage(const std::string& text, std::int32_t action) {
  keyEmulator.HandleKeyMessage(text, action);
}

void OSCManager::BeginHandling() {
  lock.lock();
  note = {};
}

void OSCManager::EndHandling() {
  const PeerLog::Note done = note;
  lock.unlock();
  PeerLog::Write(done, peers.bound(), peers.policy().scope);
}

bool OSCManager::Accepts(std::uint32_t source) { return peers.Accepts(source); }

void OSCManager::Refuse(std::uint32_t source) {
  ++refusedMessages;
  if (const auto counted = refusedCounts.find(source & kRefusedNetworkMask); counted != refusedCounts.end()) {
    ++counted->second;
  } else if (refusedCounts.size() < kMaxRefusedNetworksLogged) {
    refusedCounts.emplace(source & kRefusedNetworkMask, 1);
  }
  note.address = source;
  note.refusal = peerLog.NoteRefusal(source);
}

void OSCManager::RegisterPeer(std::uint32_t source) {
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
}

void OSCManager::RemovePeer(std::uint32_t source) {
  note.address = source;
  note.left = peers.Remove(source);
  if (note.left) fanOut.Remove(source);
}

void OSCManager::Post(std::unique_ptr<MidiEvent> event) { post(window, WM_MIDI_TO_PORT, std::move(event)); }

void OSCManager::PressKeys(const std::string& text, std::int32_t action) { keyEmulator.HandleKeyMessage(text, action); }

void OSCManager::SendMidi(OutgoingMidi& midi) {
  try {
    if (!udp.CanSend() || fanOut.Empty()) return;
    const auto packet = midi.Packet();
    fanOut.Send(packet.data(), packet.size());
  } catch (const std::exception&) {
  }
}
