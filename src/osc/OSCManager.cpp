#include "osc/OSCManager.h"

#include <osc/OscException.h>

#include <cstdint>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "hub/Log.h"
#include "hub/WindowMessages.h"
#include "osc/KeyboardEmulation.h"
#include "osc/Ipv4Text.h"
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
    case PeerRegistry::Outcome::Refused:
      LogDegraded("peer-refused", "messages from " + DottedAddress(address) +
                                      " and other sources outside the allowed networks are played but never answered"
                                      " (QUORVANE_PEERS, QUORVANE_PEER_NETWORKS)");
      return;
  }
}

}  // namespace

OSCManager::Settings::Settings()
    : registerService(SystemDnsSd), post(&PostMidiEvent), peerPolicy(PeerPolicyFromEnvironment()) {}

OSCManager::OSCManager(platform::WindowHandle window) : OSCManager(window, Settings()) {}

OSCManager::OSCManager(platform::WindowHandle window, const Settings& settings)
    : window(window),
      post(settings.post),
      peers(settings.peerPolicy, settings.maxPeers, MonotonicMilliseconds, platform::LocalIpv4Networks),
      peerPort(settings.peerPort),
      keyboard(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard()) {
  keyTable = MakeKeyTable();

  // What was made before a failure stays; the rest stays null and the
  // service runs without it.
  if (settings.network) {
    try {
      pingStream = std::make_unique<osc::OutboundPacketStream>(pingBuffer, sizeof pingBuffer);
      sendSocket = std::make_unique<platform::UdpSocket>();
      receiveSocket = std::make_unique<platform::UdpListeningReceiveSocket>(
          IpEndpointName(IpEndpointName::ANY_ADDRESS, settings.receivePort), this);
    } catch (const std::exception& error) {
      LogDegraded("udp-receive", "cannot listen on UDP port " + std::to_string(settings.receivePort) + " (" +
                                     error.what() +
                                     "; is another program using it?): the bridge cannot hear the network");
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

  if (sendSocket && pingStream) {
    try {
      pingStream->Clear();
      *pingStream << osc::BeginMessage("/ping") << osc::EndMessage;
      sendSocket->SendTo(IpEndpointName(settings.pingHost, settings.pingPort), pingStream->Data(), pingStream->Size());
    } catch (const std::exception&) {
    }
  }
}

OSCManager::~OSCManager() {
  if (receiveSocket) receiveSocket->AsynchronousBreak();
  StopThread(kStopTimeoutMilliseconds);
  advertiser.reset();
  receiveSocket.reset();
  sendSocket.reset();
  pingStream.reset();
  keyTable.clear();
}

void OSCManager::ThreadMain() {
  if (!receiveSocket) return;
  receiveSocket->Run();
}

IpEndpointName OSCManager::ReceiveEndpoint() const {
  return receiveSocket ? receiveSocket->LocalEndpoint() : IpEndpointName();
}

std::vector<std::uint32_t> OSCManager::Peers() {
  std::vector<std::uint32_t> addresses;
  std::lock_guard<std::mutex> guard(lock);
  peers.CopyAddresses(addresses);
  return addresses;
}

void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender) {
  // What was handled before a fault stays handled; the rest of the packet
  // is dropped.
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (size > 0 && data[0] == '#') {
      RequireWellFramedBundle(data, size);
      ProcessBundle(osc::ReceivedBundle(packet), sender);
    } else {
      RequireWellFramedMessage(data, size);
      ProcessMessage(osc::ReceivedMessage(packet), sender);
    }
  } catch (const std::exception&) {
  }
}

void OSCManager::ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender) {
  ProcessBundle(bundle, sender, 0);
}

void OSCManager::ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth) {
  if (depth > kMaxBundleDepth) throw osc::MalformedBundleException("bundle nesting too deep");
  // The time tag is ignored: everything is handled at once.
  for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
    if (element->Size() > 0 && element->Contents()[0] == '#') {
      RequireWellFramedBundle(element->Contents(), element->Size());
      ProcessBundle(osc::ReceivedBundle(*element), sender, depth + 1);
    } else {
      RequireWellFramedMessage(element->Contents(), element->Size());
      ProcessMessage(osc::ReceivedMessage(*element), sender);
    }
  }
}

void OSCManager::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender) {
  const auto peer = static_cast<std::uint32_t>(sender.address);
  PeerRegistry::Heard heard;
  bool left = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    HandleMessage(message, sender, heard, left);
  }
  if (left && IsInfoLogEnabled()) LogInfo("peer " + DottedAddress(peer) + " left");
  TellRegistryChange(peer, heard, peers.bound());
}

void OSCManager::HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender,
                               PeerRegistry::Heard& heard, bool& left) {
  try {
    const std::string address = message.AddressPattern();

    // Registration comes first, so a known address with the wrong arguments
    // still registers its sender. USB devices never enter the registry. A
    // source the registry refuses is never sent to, but what it plays is
    // still played: being answered and being heard are separate questions.
    if (sender.address != IpEndpointName::ANY_ADDRESS) {
      const auto peer = static_cast<std::uint32_t>(sender.address);
      if (address == "/pong") {
        left = peers.Remove(peer);
      } else {
        heard = peers.Hear(peer);
      }
    }

    const char* tags = message.TypeTags();
    const auto count = message.ArgumentCount();
    if (address == "/midi") {
      if (count == 1 && tags[0] == 'm') {
        auto event = std::make_unique<MidiEvent>();
        event->message = message.ArgumentsBegin()->AsMidiMessage();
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
          post(window, WM_MIDI_TO_PORT, std::move(event));
        }
      }
    } else if (address == "/key") {
      if (count == 2 && tags[0] == 's') {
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
    for (const std::uint32_t address : fanOut) {
      sendSocket->SendTo(IpEndpointName(address, peerPort), packet.data(), size);
    }
  } catch (const std::exception&) {
  }
}

void SendMidiToPeers(const MidiEvent& event) {
  if (gOscManager) gOscManager->SendMidiToPeers(event);
}
