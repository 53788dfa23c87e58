#include "osc/OSCManager.h"

#include <osc/OscException.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "hub/Log.h"
#include "hub/WindowMessages.h"
#include "osc/KeyboardEmulation.h"
#include "osc/MidiPacket.h"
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
      post_(settings.post),
      peers(settings.peerPolicy, settings.maxPeers, MonotonicMilliseconds, platform::LocalIpv4Networks),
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
    } catch (const std::exception& error) {
      LogDegraded("udp-receive", "cannot listen on UDP port " + std::to_string(settings.receivePort) + " (" +
                                     error.what() +
                                     "; is another program using it?): the bridge cannot hear the network");
    }
  }

  if (settings.registerService) {
    try {
      advertiser_ = std::make_unique<ServiceAdvertiser>(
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
  advertiser_.reset();
  receiveSocket.reset();
  sendSocket.reset();
  pingStream.reset();
  keyTable.clear();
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
  std::vector<std::uint32_t> addresses;
  std::lock_guard<std::mutex> guard(lock);
  peers.CopyAddresses(addresses);
  return addresses;
}

namespace {

// The OSC library's parsing can be driven out of the packet: it walks a
// bundle's elements by their sizes (a size of -4 stays in place for ever),
// and some of its checks of a message's arguments construct their exception
// without throwing it, so a bad blob size reads beyond the packet. Packets
// are therefore checked here first, by the same rules, and the library only
// parses what is well framed.
std::int32_t ReadInt32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                                   std::uint32_t{b[3]});
}

std::int64_t RoundUp4(std::int64_t n) { return (n + 3) & ~std::int64_t{3}; }

// Offset just past the zero-terminated string at `at` and its padding, or -1.
// The padding must be zeros: the library finds a string's end by looking at
// every fourth byte only, so other padding would shift what it reads next.
std::int64_t PastString(const char* data, std::int64_t at, std::int64_t size) {
  const void* end = at < size ? std::memchr(data + at, '\0', static_cast<std::size_t>(size - at)) : nullptr;
  if (end == nullptr) return -1;
  const std::int64_t terminator = static_cast<const char*>(end) - data;
  const std::int64_t next = RoundUp4(terminator + 1);
  if (next > size) return -1;
  for (std::int64_t i = terminator + 1; i < next; ++i) {
    if (data[i] != '\0') return -1;
  }
  return next;
}

void RequireWellFramedBundle(const char* data, std::int64_t size) {
  constexpr std::int64_t kHeaderBytes = 16;  // "#bundle\0" and the time tag
  if (size < kHeaderBytes || size % 4 != 0) throw osc::MalformedBundleException("bad bundle size");
  for (std::int64_t at = kHeaderBytes; at < size;) {
    if (at + 4 > size) throw osc::MalformedBundleException("bundle element size missing");
    const std::int32_t elementSize = ReadInt32(data + at);
    if (elementSize < 0 || elementSize % 4 != 0 || at + 4 + elementSize > size) {
      throw osc::MalformedBundleException("bad bundle element size");
    }
    at += 4 + std::int64_t{elementSize};
  }
}

void RequireWellFramedMessage(const char* data, std::int64_t size) {
  if (size <= 0 || size % 4 != 0) throw osc::MalformedMessageException("bad message size");
  std::int64_t at = PastString(data, 0, size);
  if (at < 0) throw osc::MalformedMessageException("unterminated address");
  if (at == size) return;  // no type tags: the library reads no arguments
  if (data[at] != ',') throw osc::MalformedMessageException("bad type tags");
  const std::int64_t tags = at + 1;
  at = PastString(data, at, size);
  if (at < 0) throw osc::MalformedMessageException("unterminated type tags");
  for (const char* tag = data + tags; *tag != '\0'; ++tag) {
    switch (*tag) {
      case 'i':
      case 'f':
      case 'c':
      case 'r':
      case 'm':
        at += 4;
        break;
      case 'h':
      case 't':
      case 'd':
        at += 8;
        break;
      case 'T':
      case 'F':
      case 'N':
      case 'I':
      case '[':
      case ']':
        break;
      case 's':
      case 'S':
        at = PastString(data, at, size);
        if (at < 0) throw osc::MalformedMessageException("unterminated string argument");
        break;
      case 'b':
        if (at + 4 > size) throw osc::MalformedMessageException("blob size missing");
        at += 4 + RoundUp4(static_cast<std::uint32_t>(ReadInt32(data + at)));
        break;
      default:
        throw osc::MalformedMessageException("unknown type tag");
    }
    if (at > size) throw osc::MalformedMessageException("arguments exceed message size");
  }
}

}  // namespace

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
        post_(window, WM_MIDI_TO_PORT, std::move(event));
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
          post_(window, WM_MIDI_TO_PORT, std::move(event));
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
      peers.CopyAddresses(fanOut_);
    }
    if (!sendSocket || fanOut_.empty()) return;
    std::vector<char> packet;
    const std::size_t size = BuildMidiPacket(event, packet);
    sendSocket->SendToEach(fanOut_, peerPort_, packet.data(), size);
  } catch (const std::exception&) {
  }
}

void SendMidiToPeers(const MidiEvent& event) {
  if (gOscManager) gOscManager->SendMidiToPeers(event);
}
