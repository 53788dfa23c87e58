#include "osc/OSCManager.h"

#include <osc/OscException.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "app/WindowMessages.h"
#include "osc/MidiPacket.h"
#include "osc/ServiceAdvertisement.h"
#include "platform/Keyboard.h"
#include "platform/UdpSocket.h"

OSCManager* gOscManager = nullptr;

namespace {
constexpr int kStopTimeoutMilliseconds = 2000;
}

OSCManager::Settings::Settings() : registerService(RegisterService), post(&PostMidiEvent) {}

OSCManager::OSCManager(platform::WindowHandle window) : OSCManager(window, Settings()) {}

OSCManager::OSCManager(platform::WindowHandle window, const Settings& settings)
    : window(window),
      post_(settings.post),
      peerPort_(settings.peerPort),
      keyboard_(settings.keyboard ? *settings.keyboard : platform::SystemKeyboard()) {
  keyTable = MakeKeyTable();

  // What was made before a failure stays; the rest stays null and the
  // service runs without it.
  if (settings.network) {
    try {
      pingStream = std::make_unique<osc::OutboundPacketStream>(pingBuffer, sizeof pingBuffer);
      sendSocket = std::make_unique<platform::UdpSocket>();
      receiveSocket = std::make_unique<platform::UdpListeningReceiveSocket>(
          IpEndpointName(IpEndpointName::ANY_ADDRESS, settings.receivePort), this);
    } catch (const std::exception&) {
    }
  }

  serviceRef = nullptr;
  if (settings.registerService) {
    (void)settings.registerService(&serviceRef, ToNetworkOrder(static_cast<std::uint16_t>(settings.receivePort)));
  }

  ResumeThread();

  if (sendSocket && pingStream) {
    try {
      pingStream->Clear();
      *pingStream << osc::BeginMessage("/ping") << osc::EndMessage;
      sendSocket->SendTo(IpEndpointName(settings.pingHost, settings.pingPort), pingStream->Data(),
                         pingStream->Size());
    } catch (const std::exception&) {
    }
  }
}

OSCManager::~OSCManager() {
  if (receiveSocket) receiveSocket->AsynchronousBreak();
  StopThread(kStopTimeoutMilliseconds);
  receiveSocket.reset();
  sendSocket.reset();
  pingStream.reset();
  keyTable.clear();
  peers.clear();
}

void OSCManager::OnThreadStart() {}
void OSCManager::OnThreadStop() {}

void OSCManager::ThreadMain() {
  if (!receiveSocket) return;
  receiveSocket->Run();
}

IpEndpointName OSCManager::ReceiveEndpoint() const {
  return receiveSocket ? receiveSocket->LocalEndpoint() : IpEndpointName();
}

std::vector<std::uint32_t> OSCManager::Peers() {
  std::lock_guard<std::mutex> guard(lock);
  return {peers.begin(), peers.end()};
}

namespace {

// The OSC library walks a bundle's elements by their sizes and, given a
// negative one, steps backwards or (at -4) stays in place for ever: one
// packet would stall the receiving thread. Such a bundle is refused before
// the library sees it; everything else about the framing it checks itself.
void RefuseNegativeElementSizes(const char* data, std::int64_t size) {
  constexpr std::int64_t kHeaderBytes = 16;  // "#bundle\0" and the time tag
  std::int64_t at = kHeaderBytes;
  while (at + 4 <= size) {
    const auto* b = reinterpret_cast<const unsigned char*>(data + at);
    const auto elementSize = static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                                       std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]});
    if (elementSize < 0) throw osc::MalformedBundleException("negative bundle element size");
    at += 4 + std::int64_t{elementSize};
  }
}

}  // namespace

void OSCManager::ProcessPacket(const char* data, int size, const IpEndpointName& sender) {
  // What was handled before a fault stays handled; the rest of the packet
  // is dropped.
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (size > 0 && data[0] == '#') {
      RefuseNegativeElementSizes(data, size);
      ProcessBundle(osc::ReceivedBundle(packet), sender);
    } else {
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
      RefuseNegativeElementSizes(element->Contents(), element->Size());
      ProcessBundle(osc::ReceivedBundle(*element), sender, depth + 1);
    } else {
      ProcessMessage(osc::ReceivedMessage(*element), sender);
    }
  }
}

void OSCManager::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender) {
  std::lock_guard<std::mutex> guard(lock);
  try {
    const std::string address = message.AddressPattern();

    // Registration comes first, so a known address with the wrong arguments
    // still registers its sender. USB devices never enter the registry.
    if (sender.address != IpEndpointName::ANY_ADDRESS) {
      const auto peer = static_cast<std::uint32_t>(sender.address);
      if (address == "/pong") {
        peers.erase(peer);
      } else {
        peers.insert(peer);
      }
    }

    const char* tags = message.TypeTags();
    const auto count = message.ArgumentCount();
    if (address == "/midi") {
      if (count == 1 && tags[0] == 'm') {
        auto event = std::make_unique<MidiEvent>();
        event->message = message.ArgumentsBegin()->AsMidiMessage();
        post_(window, WM_MIDI_TO_PORT, std::move(event));
      }
    } else if (address == "/sysex") {
      if (count == 1 && tags[0] == 's') {
        const char* text = message.ArgumentsBegin()->AsString();
        const std::size_t length = std::strlen(text);
        // Longer text than the port writer takes is dropped here already,
        // so it never waits in the window queue.
        if (length / 2 <= kMaxSysexBytes && gSysexBacklogToPort.TryReserve(length)) {
          auto event = std::make_unique<MidiEvent>();
          event->isSysex = true;
          event->sysex.assign(text, length);
          if (!post_(window, WM_MIDI_TO_PORT, std::move(event))) gSysexBacklogToPort.Release(length);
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
    std::vector<std::uint32_t> addresses;
    {
      std::lock_guard<std::mutex> guard(lock);
      addresses.assign(peers.begin(), peers.end());
    }
    if (!sendSocket || addresses.empty()) return;
    std::vector<char> packet;
    const std::size_t size = BuildMidiPacket(event, packet);
    for (const std::uint32_t address : addresses) {
      sendSocket->SendTo(IpEndpointName(address, peerPort_), packet.data(), size);
    }
  } catch (const std::exception&) {
  }
}

void SendMidiToPeers(const MidiEvent& event) {
  if (gOscManager) gOscManager->SendMidiToPeers(event);
}
