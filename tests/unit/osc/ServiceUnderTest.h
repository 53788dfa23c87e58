// A real OSCManager on loopback: receive socket on a system-chosen port,
// start-up ping to a local socket, no DNS-SD, a recording keyboard, and a
// recorder of the MIDI it posts to the port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "osc/OSCManager.h"
#include "support/MidiRecorder.h"
#include "support/RecordingKeyboard.h"
#include "support/UdpPeer.h"

struct ServiceUnderTest {
  explicit ServiceUnderTest(int peerPort = kOscPeerPort, int receivePort = 0, int rebindIntervalMs = kRebindIntervalMs,
                            platform::ThreadStarter startThread = &platform::StartThread) {
    OSCManager::Settings settings;
    settings.receivePort = receivePort;
    settings.peerPort = peerPort;
    settings.pingHost = "127.0.0.1";
    settings.pingPort = pingReceiver.Port();
    settings.registerService = nullptr;
    settings.keyboard = &keyboard;
    settings.rebindIntervalMs = rebindIntervalMs;
    settings.startThread = startThread;
    settings.post = &MidiRecorder::Post;
    // The cases use addresses of any network; which sources become peers is
    // the registry's own table.
    settings.peerPolicy.scope = PeerPolicy::Scope::AnySource;
    manager = std::make_unique<OSCManager>(settings);
  }

  int ReceivePort() const { return manager->ReceiveEndpoint().port; }
  // What the keyboard got once the key worker has done what it was handed.
  std::vector<KeyEvent> KeysPressed() {
    EXPECT_TRUE(manager->KeysDone(std::chrono::seconds(10)));
    return keyboard.Events();
  }

  MidiRecorder midi;
  RecordingKeyboard keyboard;
  UdpPeer pingReceiver{"127.0.0.1"};
  std::unique_ptr<OSCManager> manager;
};

// The same manager without sockets, its settings adjusted by the test:
// packets come only through ProcessPacket.
struct OfflineService {
  template <typename Adjust>
  explicit OfflineService(Adjust adjust) {
    OSCManager::Settings settings;
    settings.network = false;
    settings.registerService = nullptr;
    settings.keyboard = &keyboard;
    settings.peerPolicy.scope = PeerPolicy::Scope::AnySource;
    settings.post = &MidiRecorder::Post;
    adjust(settings);
    manager = std::make_unique<OSCManager>(settings);
  }

  void Receive(const std::vector<char>& packet, const IpEndpointName& sender) {
    manager->ProcessPacket(packet.data(), static_cast<int>(packet.size()), sender);
  }
  std::vector<KeyEvent> KeysPressed() {
    EXPECT_TRUE(manager->KeysDone(std::chrono::seconds(10)));
    return keyboard.Events();
  }

  MidiRecorder midi;
  RecordingKeyboard keyboard;
  std::unique_ptr<OSCManager> manager;
};
