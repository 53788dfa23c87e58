// A real OSCManager on loopback: receive socket on a system-chosen port,
// start-up ping to a local socket, no DNS-SD, a recording keyboard, and a
// real hidden window that collects what it posts.
#pragma once

#include <memory>

#include "osc/OSCManager.h"
#include "support/RecordingKeyboard.h"
#include "support/UdpPeer.h"
#include "support/WindowQueue.h"

struct ServiceUnderTest {
  explicit ServiceUnderTest(int peerPort = kOscPeerPort, int receivePort = 0) {
    OSCManager::Settings settings;
    settings.receivePort = receivePort;
    settings.peerPort = peerPort;
    settings.pingHost = "127.0.0.1";
    settings.pingPort = pingReceiver.Port();
    settings.registerService = nullptr;
    settings.keyboard = &keyboard;
    // The cases use addresses of any network; which sources become peers is
    // the registry's own table.
    settings.peerPolicy.scope = PeerPolicy::Scope::AnySource;
    manager = std::make_unique<OSCManager>(window.handle(), settings);
  }

  int ReceivePort() const { return manager->ReceiveEndpoint().port; }

  TestWindow window;
  RecordingKeyboard keyboard;
  UdpPeer pingReceiver{"127.0.0.1"};
  std::unique_ptr<OSCManager> manager;
};
