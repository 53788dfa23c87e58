// The OSC network service, as the rest of the bridge meets it: every inbound
// OSC packet (UDP and USB) goes through its dispatch, which posts MIDI to
// the port's queue, keeps the registry of UDP peers and hands keys to the
// key worker; the sending thread's fan-out sends MIDI to those peers. Its
// pieces: the dispatch (InboundDispatch), the UDP side (UdpService), the key
// worker (KeyWorker), the peer log lines (PeerLog) and DNS-SD advertisement.
#pragma once

#include <ip/IpEndpointName.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "hub/InboundPackets.h"
#include "hub/MidiEndpoint.h"
#include "hub/MidiEvent.h"
#include "osc/InboundDispatch.h"
#include "osc/KeyboardEmulation.h"
#include "osc/PeerFanOut.h"
#include "osc/PeerLog.h"
#include "osc/PeerRegistry.h"
#include "osc/ServiceAdvertisement.h"
#include "osc/UdpService.h"
#include "platform/Time.h"
#include "platform/Worker.h"
#include "report/StatusReport.h"

namespace platform {
class Keyboard;
}  // namespace platform

constexpr int kOscReceivePort = 12101;
constexpr int kOscPeerPort = 12102;
// While another program holds the receive port, binding it is tried again
// this often.
constexpr int kRebindIntervalMs = 2000;

class OSCManager final : public InboundPackets, public MidiSink {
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
    MidiToPort post;  // PostMidiToPort unless a test or benchmark records instead
    // Which UDP sources are received at all, and so may become peers; by
    // default from QUORVANE_PEERS and QUORVANE_PEER_NETWORKS.
    PeerPolicy peerPolicy;
    PeerRegistry::NetworkLister hostNetworks = platform::LocalIpv4Networks;
    std::size_t maxPeers = kMaxPeers;
    // Whether "/key" presses keys; by default from QUORVANE_KEYS.
    bool keys = true;
    int rebindIntervalMs = kRebindIntervalMs;
    // Starts the receive thread; tests give one that refuses.
    platform::ThreadStarter startThread = &platform::StartThread;
    Settings();
  };

  OSCManager();
  explicit OSCManager(const Settings& settings);
  ~OSCManager();

  // Called by the UDP receive thread for each datagram and by the USB
  // workers for each packet, with the sender (ANY_ADDRESS, ANY_PORT) for
  // USB. Throws nothing.
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender) override;
  // The same for a packet that reached the computer at `arrival`: the MIDI
  // in it carries that moment to the port.
  void ProcessPacket(const char* data, int size, const IpEndpointName& sender, platform::ArrivalTime arrival) override;

  // The UDP sink of the way out: one event read from the port to every
  // registered peer not set aside; the way out's sending thread. Takes no
  // lock that the inbound side holds, and never blocks.
  void SendMidi(OutgoingMidi& midi) override;

  // The registered peers, ascending.
  std::vector<std::uint32_t> Peers();
  // Where the receive socket is bound; ANY_PORT when there is none.
  IpEndpointName ReceiveEndpoint() const;
  // The network side of the status: the port, the advertisement, the peers,
  // the refused sources and the keys.
  void FillStatus(BridgeStatus& status);
  // Tests: true once the key messages received so far have been carried
  // out, false when `limit` passed first.
  bool KeysDone(std::chrono::milliseconds limit);

 private:
  // Carries out what the dispatch decided for one packet: the peer steps of
  // a UDP source under `lock`, which nothing else holds for long; the log
  // lines, the MIDI and the keys after it has been left.
  void CarryOut(std::pmr::vector<InboundDecision>& decisions, const IpEndpointName& sender,
                std::pmr::memory_resource& arena);
  // Under `lock`: one message refused, or one message's peer step.
  PeerLog::Note Refuse(std::uint32_t source);
  PeerLog::Note RegisterPeer(std::uint32_t source);
  PeerLog::Note RemovePeer(std::uint32_t source);

  MidiToPort post;
  std::mutex lock;
  PeerRegistry peers;  // under `lock`
  PeerLog peerLog;     // under `lock`
  // Presses keys on a thread and under a lock of its own, none that a MIDI
  // path takes, one message at a time.
  KeyWorker keyWorker;
  // Under `lock`: refused messages, in all and for each of the first
  // networks refused.
  std::uint64_t refusedMessages = 0;
  std::map<std::uint32_t, std::uint64_t> refusedCounts;
  InboundDispatch dispatch;
  // Follows `peers` (changed under `lock`); the sending thread reads its
  // snapshot without any lock.
  PeerFanOut fanOut;
  // Logs the peers that the fan-out set aside, away from the sending thread
  // (the log may wait for its reader).
  platform::Worker setAsideLog;
  // Holds the DNS-SD service reference and keeps the registration up.
  std::unique_ptr<ServiceAdvertiser> advertiser;
  // Last, so that it goes first: its receive thread reaches everything above
  // through ProcessPacket.
  UdpService udp;
};

extern OSCManager* gOscManager;
