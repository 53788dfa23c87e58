// The OSC network service: the UDP receive thread on port 12101, the
// dispatch of every inbound OSC packet (UDP and USB), the registry of UDP
// peers and the fan-out of MIDI to them, DNS-SD advertisement and the
// keyboard emulation.
#pragma once

#include <ip/IpEndpointName.h>
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscPacketListener.h>
#include <osc/OscReceivedElements.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/MidiEvent.h"
#include "hub/WindowMessages.h"
#include "osc/ActiveObject.h"
#include "osc/PeerRegistry.h"
#include "osc/ServiceAdvertisement.h"
#include "platform/MessageWindow.h"

namespace platform {
class Keyboard;
class UdpSocket;
class UdpListeningReceiveSocket;
}  // namespace platform

constexpr int kOscReceivePort = 12101;
constexpr int kOscPeerPort = 12102;
constexpr int kMaxBundleDepth = 10;

class OSCManager : public ActiveObject, public osc::OscPacketListener {
 public:
  // Where the service meets the outside world. The defaults are the
  // bridge's; tests move everything onto loopback and fakes.
  struct Settings {
    int receivePort = kOscReceivePort;  // 0: the system chooses
    int peerPort = kOscPeerPort;
    const char* pingHost = "255.255.255.255";
    int pingPort = kOscPeerPort;
    // Gives the DNS-SD functions the advertisement uses, asked for only by
    // the constructor; null: no advertisement.
    const DnsSdFunctions& (*registerService)() = nullptr;
    platform::Keyboard* keyboard = nullptr;  // null: the system keyboard
    // false: no sockets, no ping, no receive loop; packets only come through
    // ProcessPacket (benchmarks and fuzz targets).
    bool network = true;
    MidiEventPost post;  // PostMidiEvent unless a benchmark counts instead
    // Which sources become peers; by default from QUORVANE_PEERS and
    // QUORVANE_PEER_NETWORKS.
    PeerPolicy peerPolicy;
    std::size_t maxPeers = kMaxPeers;
    Settings();
  };

  explicit OSCManager(platform::WindowHandle window);
  OSCManager(platform::WindowHandle window, const Settings& settings);
  ~OSCManager() override;

  // Called by the UDP receive thread for each datagram and by the USB
  // workers for each packet, with the sender (ANY_ADDRESS, ANY_PORT) for
  // USB. Throws nothing.
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender) override;

  // One event read from the port to every registered peer; window thread.
  void SendMidiToPeers(const MidiEvent& event);

  // Runs the key text with its action (1 release, 3 press and release, any
  // other press) on the keyboard.
  void HandleKeyMessage(const std::string& text, std::int32_t action);

  // The registered peers, ascending.
  std::vector<std::uint32_t> Peers();
  // Where the receive socket is bound; ANY_PORT when there is none.
  IpEndpointName ReceiveEndpoint() const;

 protected:
  void ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender) override;
  void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender) override;

 private:
  void ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth);
  // The body of ProcessMessage, under `lock`; says how the registry changed.
  void HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, PeerRegistry::Heard& heard,
                     bool& left);
  void ThreadMain() override;

  friend void SendKeyEvent(OSCManager& manager, const std::string& key, bool press);

  platform::WindowHandle window;
  MidiEventPost post;
  std::mutex lock;
  PeerRegistry peers;  // under `lock`
  std::unique_ptr<platform::UdpSocket> sendSocket;
  std::unique_ptr<osc::OutboundPacketStream> pingStream;
  char pingBuffer[4096] = {};
  std::unique_ptr<platform::UdpListeningReceiveSocket> receiveSocket;
  std::map<std::string, std::uint16_t> keyTable;
  // Holds the DNS-SD service reference and keeps the registration up.
  std::unique_ptr<ServiceAdvertiser> advertiser;

  int peerPort;
  platform::Keyboard& keyboard;
  std::vector<std::uint32_t> fanOut;  // window thread only: the copy of the peers for one event
};

extern OSCManager* gOscManager;

// Sends one event read from the port to every registered UDP peer of
// gOscManager; nothing when there is no manager.
void SendMidiToPeers(const MidiEvent& event);
