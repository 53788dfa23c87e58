// The OSC network service: the UDP receive thread on port 12101, the
// dispatch of every inbound OSC packet (UDP and USB), the registry of UDP
// peers and the fan-out of MIDI to them, DNS-SD advertisement and the
// keyboard emulation.
#pragma once

#include <ip/IpEndpointName.h>
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscPacketListener.h>
#include <osc/OscReceivedElements.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hub/MidiEvent.h"
#include "hub/StampedPacketListener.h"
#include "hub/WindowMessages.h"
#include "osc/ActiveObject.h"
#include "osc/PeerRegistry.h"
#include "osc/ServiceAdvertisement.h"
#include "platform/MessageWindow.h"
#include "platform/Time.h"

namespace platform {
class Keyboard;
class UdpSocket;
class UdpListeningReceiveSocket;
}  // namespace platform

constexpr int kOscReceivePort = 12101;
constexpr int kOscPeerPort = 12102;
constexpr int kMaxBundleDepth = 10;
// While another program holds the receive port, binding it is tried again
// this often.
constexpr int kRebindIntervalMs = 2000;
// Refused sources are told once per network (kRefusedNetworkMask), and only
// for so many networks, so that a flood of forged sources cannot flood the
// log.
constexpr std::size_t kMaxRefusedNetworksTold = 16;

class OSCManager : public ActiveObject, public osc::OscPacketListener, public StampedPacketListener {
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
    // Which UDP sources are heard at all, and so may become peers; by
    // default from QUORVANE_PEERS and QUORVANE_PEER_NETWORKS.
    PeerPolicy peerPolicy;
    PeerRegistry::NetworkLister hostNetworks = platform::LocalIpv4Networks;
    std::size_t maxPeers = kMaxPeers;
    // Whether "/key" presses keys; by default from QUORVANE_KEYS.
    bool keys = true;
    int rebindIntervalMs = kRebindIntervalMs;
    Settings();
  };

  explicit OSCManager(platform::WindowHandle window);
  OSCManager(platform::WindowHandle window, const Settings& settings);
  ~OSCManager() override;

  // Called by the UDP receive thread for each datagram and by the USB
  // workers for each packet, with the sender (ANY_ADDRESS, ANY_PORT) for
  // USB. Throws nothing.
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender) override;
  // The same for a packet that reached the computer at `arrival`: the MIDI
  // in it carries that moment to the port.
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival) override;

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
  // Whether a refused source is told in the log.
  enum class Refusal { Quiet, Told, NoMoreTold };
  // What one message did, for the log lines told once `lock` is left.
  struct Outcome {
    PeerRegistry::Heard heard;
    bool left = false;
    Refusal refusal = Refusal::Quiet;
  };

  void ProcessBundle(const osc::ReceivedBundle& bundle, const IpEndpointName& sender, int depth,
                     platform::ArrivalTime arrival);
  void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival);
  // The body of ProcessMessage, under `lock`.
  void HandleMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender, platform::ArrivalTime arrival,
                     Outcome& outcome);
  // Under `lock`: whether the refused `address` is the first of its network.
  Refusal NoteRefusal(std::uint32_t address);
  static void TellRefusal(std::uint32_t address, Refusal refusal, PeerPolicy::Scope scope);

  // Null when the port cannot be bound; `failure` then says why.
  std::unique_ptr<platform::UdpListeningReceiveSocket> MakeReceiveSocket(std::string& failure);
  bool HasReceiveSocket() const;
  // Tries the port again every `rebindInterval` until it is bound (true) or
  // the manager stops (false).
  bool WaitForReceiveSocket();
  void SendPing();
  void ThreadMain() override;
  void OnThreadStop() override;

  friend void SendKeyEvent(OSCManager& manager, const std::string& key, bool press);

  platform::WindowHandle window;
  MidiEventPost post;
  std::mutex lock;
  PeerRegistry peers;                       // under `lock`
  std::set<std::uint32_t> refusedNetworks;  // under `lock`: those told, at most one more than are told
  // The window thread sends from `sendSocket`; the ping goes out once the
  // receive socket is bound, from the constructor or later from the receive
  // thread.
  std::unique_ptr<platform::UdpSocket> sendSocket;
  std::unique_ptr<osc::OutboundPacketStream> pingStream;
  char pingBuffer[4096] = {};
  IpEndpointName pingTarget;
  // Set once, under `socketLock` when the receive thread binds it late.
  std::unique_ptr<platform::UdpListeningReceiveSocket> receiveSocket;
  std::map<std::string, std::uint16_t> keyTable;
  // Holds the DNS-SD service reference and keeps the registration up.
  std::unique_ptr<ServiceAdvertiser> advertiser;

  int peerPort;
  platform::Keyboard& keyboard;
  const bool keys;
  const bool network;
  const int receivePort;
  const std::chrono::milliseconds rebindInterval;
  mutable std::mutex socketLock;
  std::condition_variable socketWake;
  bool stopping = false;              // under `socketLock`
  std::vector<std::uint32_t> fanOut;  // window thread only: the copy of the peers for one event
};

extern OSCManager* gOscManager;

// Sends one event read from the port to every registered UDP peer of
// gOscManager; nothing when there is no manager.
void SendMidiToPeers(const MidiEvent& event);
