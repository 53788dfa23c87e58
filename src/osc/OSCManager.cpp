#include "osc/OSCManager.h"

#include <osc/OscException.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "hub/Log.h"
#include "hub/MidiThreads.h"
#include "hub/WindowMessages.h"
#include "osc/Ipv4Text.h"
#include "osc/KeyboardEmulation.h"
#include "osc/MidiPacket.h"
#include "osc/PacketFraming.h"
#include "osc/ServiceAdvertisement.h"
#include "platform/Keyboard.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Time.h"
#include "platform/UdpSocket.h"

OSCManager* gOscManager = nullptr;

namespace {

constexpr int kStopTimeoutMilliseconds = 2000;

std::int64_t MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now().time_since_epoch())
      .count();
}

std::string IntervalText(std::chrono::milliseconds interval) {
  const auto ms = interval.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Told outside `lock`: the log may wait for its reader.
void TellRegistryChange(std::uint32_t address, const PeerRegistry::Heard& heard, std::size_t bound) {
  switch (heard.outcome) {
    case PeerRegistry::Outcome::Known:
      return;
    case PeerRegistry::Outcome::Added:
      if (IsInfoLogEnabled()) LogInfo("peer " + DottedAddress(address) + " registered");
      return;
    case PeerRegistry::Outcome::Replaced:
      LogDegraded("peer-registry-full", "the peer registry is full (" + std::to_string(bound) +
                                            " peers); the least recently heard peer makes room for each new one");
      if (IsInfoLogEnabled()) {
        LogInfo("peer " + DottedAddress(address) + " registered in place of " + DottedAddress(heard.replaced));
      }
      return;
    case PeerRegistry::Outcome::Refused:  // a registry without room: heard, never answered
      return;
  }
}

}  // namespace

void OSCManager::TellRefusal(std::uint32_t address, Refusal refusal, PeerPolicy::Scope scope) {
  if (refusal == Refusal::Told) {
    LogDegraded("peer-refused " + DottedAddress(address & kRefusedNetworkMask), RefusedSourceText(address, scope));
  } else if (refusal == Refusal::NoMoreTold) {
    LogDegraded("peer-refused-more",
                "messages from sources on still more networks are ignored as well; no more of them are told");
  }
}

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
      peerPort(settings.peerPort),
      keyboard(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard()),
      keys(settings.keys),
      network(settings.network),
      receivePort(settings.receivePort),
      rebindInterval(settings.rebindIntervalMs) {
  keyTable = MakeKeyTable();
  if (!keys) LogInfo("remote keys are off (QUORVANE_KEYS): \"/key\" messages are ignored");

  // What was made before a failure stays; the rest stays null and the
  // service runs without it.
  if (settings.network) {
    try {
      pingStream = std::make_unique<osc::OutboundPacketStream>(pingBuffer, sizeof pingBuffer);
      sendSocket = std::make_unique<platform::UdpSocket>();
      pingTarget = IpEndpointName(settings.pingHost, settings.pingPort);
    } catch (const std::exception&) {
    }
    // Bound before the constructor returns, so that whatever the bridge says
    // after it, a datagram sent at once is heard.
    std::string failure;
    receiveSocket = MakeReceiveSocket(failure);
    if (receiveSocket) {
      LogInfo("listening on UDP port " + std::to_string(ReceiveEndpoint().port));
    } else {
      LogDegraded("udp-receive", "cannot listen on UDP port " + std::to_string(receivePort) + " (" + failure +
                                     "; is another program using it?): apps on the network cannot reach the bridge"
                                     " until it is free; USB and the MIDI port work; trying again every " +
                                     IntervalText(rebindInterval));
    }
  }

  if (settings.registerService) {
    try {
      advertiser = std::make_unique<ServiceAdvertiser>(
          settings.registerService(), ToNetworkOrder(static_cast<std::uint16_t>(settings.receivePort)));
    } catch (const std::exception&) {
    }
  }

  ResumeThread();

  // Apps that answer the ping must be heard: without the port it waits
  // until the receive thread has bound it.
  if (HasReceiveSocket()) SendPing();
}

OSCManager::~OSCManager() {
  StopThread(kStopTimeoutMilliseconds);
  advertiser.reset();
  receiveSocket.reset();
  sendSocket.reset();
  pingStream.reset();
  keyTable.clear();
}

std::unique_ptr<platform::UdpListeningReceiveSocket> OSCManager::MakeReceiveSocket(std::string& failure) {
  try {
    return std::make_unique<platform::UdpListeningReceiveSocket>(
        IpEndpointName(IpEndpointName::ANY_ADDRESS, receivePort),
        [this](const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival) {
          ProcessPacket(data, size, sender, arrival);
        });
  } catch (const std::exception& error) {
    failure = error.what();
    return nullptr;
  }
}

bool OSCManager::HasReceiveSocket() const {
  std::lock_guard<std::mutex> guard(socketLock);
  return receiveSocket != nullptr;
}

void OSCManager::SendPing() {
  if (!sendSocket || !pingStream) return;
  try {
    pingStream->Clear();
    *pingStream << osc::BeginMessage("/ping") << osc::EndMessage;
    sendSocket->SendTo(pingTarget, pingStream->Data(), pingStream->Size());
  } catch (const std::exception&) {
  }
}

// The port may be taken by another program at start; it is tried again
// until it is free or the manager stops.
bool OSCManager::WaitForReceiveSocket() {
  std::unique_lock<std::mutex> hold(socketLock);
  if (!network) return false;
  while (receiveSocket == nullptr) {
    if (socketWake.wait_for(hold, rebindInterval, [this] { return stopping; })) return false;
    std::string failure;
    receiveSocket = MakeReceiveSocket(failure);
  }
  hold.unlock();
  // Told by default, like the line that said the port was taken.
  LogDegraded("udp-receive-now", "listening on UDP port " + std::to_string(receiveSocket->LocalEndpoint().port) +
                                     " now: apps on the network can reach the bridge");
  SendPing();
  return true;
}

void OSCManager::ThreadMain() {
  if (!HasReceiveSocket() && !WaitForReceiveSocket()) return;
  RaiseMidiThread("UDP receive thread");
  receiveSocket->Run();
}

// A stop before the loop runs is kept by the socket; a stop during the wait
// for the port ends the wait at once.
void OSCManager::OnThreadStop() {
  {
    std::lock_guard<std::mutex> guard(socketLock);
    stopping = true;
    if (receiveSocket) receiveSocket->AsynchronousBreak();
  }
  socketWake.notify_all();
}

IpEndpointName OSCManager::ReceiveEndpoint() const {
  std::lock_guard<std::mutex> guard(socketLock);
  return receiveSocket ? receiveSocket->LocalEndpoint() : IpEndpointName();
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

void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender,
                               platform::ArrivalTime arrival) {
  // What was handled before a fault stays handled; the rest of the packet
  // is dropped.
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (size > 0 && data[0] == '#') {
      RequireWellFramedBundle(data, size);
      ProcessBundle(osc::ReceivedBundle(packet), sender, 0, arrival);
    } else {
      RequireWellFramedMessage(data, size);
      ProcessMessage(osc::ReceivedMessage(packet), sender, arrival);
    }
  } catch (const std::exception&) {
  }
}

void OSCManager::ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender) {
  ProcessBundle(bundle, sender, 0, platform::MonotonicClock::now());
}

void OSCManager::ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                               platform::ArrivalTime arrival) {
  if (depth > kMaxBundleDepth) throw osc::MalformedBundleException("bundle nesting too deep");
  // The time tag is ignored: everything is handled at once.
  for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
    if (element->Size() > 0 && element->Contents()[0] == '#') {
      RequireWellFramedBundle(element->Contents(), element->Size());
      ProcessBundle(osc::ReceivedBundle(*element), sender, depth + 1, arrival);
    } else {
      RequireWellFramedMessage(element->Contents(), element->Size());
      ProcessMessage(osc::ReceivedMessage(*element), sender, arrival);
    }
  }
}

void OSCManager::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender) {
  ProcessMessage(message, sender, platform::MonotonicClock::now());
}

void OSCManager::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                                platform::ArrivalTime arrival) {
  const auto peer = static_cast<std::uint32_t>(sender.address);
  Outcome outcome;
  {
    std::lock_guard<std::mutex> guard(lock);
    HandleMessage(message, sender, arrival, outcome);
  }
  if (outcome.left && IsInfoLogEnabled()) LogInfo("peer " + DottedAddress(peer) + " left");
  TellRegistryChange(peer, outcome.heard, peers.bound());
  TellRefusal(peer, outcome.refusal, peers.policy().scope);
}

OSCManager::Refusal OSCManager::NoteRefusal(std::uint32_t address) {
  if (refusedNetworks.size() > kMaxRefusedNetworksTold) return Refusal::Quiet;
  if (!refusedNetworks.insert(address & kRefusedNetworkMask).second) return Refusal::Quiet;
  return refusedNetworks.size() > kMaxRefusedNetworksTold ? Refusal::NoMoreTold : Refusal::Told;
}

void OSCManager::HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                               platform::ArrivalTime arrival, Outcome& outcome) {
  try {
    const std::string address = message.AddressPattern();

    // USB devices never enter the registry: a cable is trusted. A UDP
    // source that the policy refuses is not heard at all, since a forged
    // source could otherwise play and type on this computer. Registration
    // comes before the dispatch, so a known address with the wrong
    // arguments still registers its sender.
    if (sender.address != IpEndpointName::ANY_ADDRESS) {
      const auto peer = static_cast<std::uint32_t>(sender.address);
      if (!peers.Accepts(peer)) {
        outcome.refusal = NoteRefusal(peer);
        return;
      }
      if (address == "/pong") {
        outcome.left = peers.Remove(peer);
      } else {
        outcome.heard = peers.Hear(peer);
      }
    }

    const char* tags = message.TypeTags();
    const auto count = message.ArgumentCount();
    if (address == "/midi") {
      if (count == 1 && tags[0] == 'm') {
        auto event = std::make_unique<MidiEvent>();
        event->message = message.ArgumentsBegin()->AsMidiMessage();
        event->arrival = arrival;
        post(window, WM_MIDI_TO_PORT, std::move(event));
      }
    } else if (address == "/sysex") {
      if (count == 1 && tags[0] == 's') {
        const char* text = message.ArgumentsBegin()->AsString();
        const std::size_t length = std::strlen(text);
        // Longer text than the port writer takes is dropped here already,
        // so it never waits in the window queue.
        auto reservation =
            length / 2 <= kMaxSysexBytes ? SysexReservation::TryTake(gSysexBacklogToPort, length) : SysexReservation();
        if (reservation) {
          auto event = std::make_unique<MidiEvent>();
          event->isSysex = true;
          event->sysex.assign(text, length);
          event->reservation = std::move(reservation);
          event->arrival = arrival;
          post(window, WM_MIDI_TO_PORT, std::move(event));
        }
      }
    } else if (address == "/key") {
      if (keys && count == 2 && tags[0] == 's') {
        auto argument = message.ArgumentsBegin();
        const std::string text = argument->AsString();
        ++argument;
        const std::int32_t action = argument->AsInt32();  // throws unless 'i': no key is touched
        HandleKeyMessage(text, action);
      }
    }
  } catch (const std::exception&) {
  }
}

void OSCManager::SendMidiToPeers(const MidiEvent& event) {
  try {
    {
      std::lock_guard<std::mutex> guard(lock);
      peers.CopyAddresses(fanOut);
    }
    if (!sendSocket || fanOut.empty()) return;
    std::vector<char> packet;
    const std::size_t size = BuildMidiPacket(event, packet);
    sendSocket->SendToEach(fanOut, peerPort, packet.data(), size);
  } catch (const std::exception&) {
  }
}

void SendMidiToPeers(const MidiEvent& event) {
  if (gOscManager) gOscManager->SendMidiToPeers(event);
}
