// The inbound dispatch on arbitrary packets, as a UDP peer or a USB device
// would send them: no crash, no leak, no system-exclusive message longer
// than the port takes, and a USB sender never enters the peer registry. The first byte picks the sender: 0 is USB,
// anything else the UDP address 10.0.0.<byte>.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "osc/OSCManager.h"
#include "support/RecordingKeyboard.h"

namespace {

bool RecordingSink(MidiEvent&& event) {
  if (event.isSysex && event.sysex.size() > kMaxSysexBytes) std::abort();
  return true;
}

OSCManager& Manager() {
  static RecordingKeyboard keyboard;
  static const std::unique_ptr<OSCManager> manager = [] {
    OSCManager::Settings settings;
    settings.network = false;
    settings.registerService = nullptr;
    settings.keyboard = &keyboard;
    settings.post = &RecordingSink;
    // Every UDP sender is accepted, so that the packets reach the dispatch
    // whatever networks the fuzzing host is on.
    settings.peerPolicy.scope = PeerPolicy::Scope::AnySource;
    return std::make_unique<OSCManager>(settings);
  }();
  return *manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  OSCManager& manager = Manager();
  const bool usb = data[0] == 0;
  const IpEndpointName sender = usb ? IpEndpointName() : IpEndpointName(0x0A000000u | data[0], 50000);
  const auto peersBefore = manager.Peers();
  manager.ProcessPacket(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), sender);
  if (usb && manager.Peers() != peersBefore) std::abort();
  return 0;
}
