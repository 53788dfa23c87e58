#include "osc/OSCManager.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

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
      keyWorker(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard(), settings.keys,
                settings.startThread),
      dispatch(*this, settings.keys),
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
}

OSCManager::~OSCManager() {
  udp.Stop();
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
}

void OSCManager::RemovePeer(std::uint32_t source) {
  note.address = source;
  note.left = peers.Remove(source);
}

void OSCManager::Post(std::unique_ptr<MidiEvent> event) { post(window, WM_MIDI_TO_PORT, std::move(event)); }

// Only the chord's first keys are copied here; the keyboard is never waited for.
void OSCManager::PressKeys(const std::string& text, std::int32_t action) { keyWorker.Hand(text, action); }

bool OSCManager::KeysDone(std::chrono::milliseconds limit) { return keyWorker.WaitUntilIdle(limit); }

void OSCManager::SendMidi(OutgoingMidi& midi) {
  try {
    {
      std::lock_guard<std::mutex> guard(lock);
      peers.CopyAddresses(fanOut);
      if (udp.CanSend()) peers.CountSentToAll();
    }
    if (!udp.CanSend() || fanOut.empty()) return;
    const auto packet = midi.Packet();
    udp.SendToPeers(fanOut, packet.data(), packet.size());
  } catch (const std::exception&) {
  }
}
