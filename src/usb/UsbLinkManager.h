#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/MidiEvent.h"
#include "hub/StatusReport.h"
#include "hub/WindowMessages.h"
#include "usb/UsbDeviceConnection.h"
#include "usb/UsbMuxApi.h"
#include "usb/WorkerThread.h"

class OSCManager;
class PacketListener;

// What the link is built on; the bridge uses the defaults, tests a fake
// usbmuxd, a shorter poll interval or a thread starter that fails.
struct UsbLinkSettings {
  const UsbMuxApi* api = &SystemUsbMuxApi();
  std::chrono::milliseconds pollInterval{3000};
  ThreadStarter startThread = &StartWorkerThread;
  // Gets WM_USB_STATE_CHANGED when the switch or the connection count changes.
  platform::WindowHandle stateWindow = nullptr;
};

// The single owner of the USB connections: a link thread lists the devices
// that usbmuxd knows every 3 s and keeps one connection to port 8888 on each.
class UsbLinkManager {
 public:
  static constexpr unsigned short kDevicePort = 8888;

  explicit UsbLinkManager(OSCManager* oscManager);
  UsbLinkManager(PacketListener* oscManager, UsbLinkSettings settings);
  // The bridge never destroys its manager; tests do.
  ~UsbLinkManager();
  UsbLinkManager(const UsbLinkManager&) = delete;
  UsbLinkManager& operator=(const UsbLinkManager&) = delete;

  bool IsEnabled() const { return enabled.load(); }
  void SetEnabled(bool value);
  // Includes connections that have ended but not yet been removed by a poll.
  std::uint64_t ConnectionCount();
  // The connected devices, in UDID order, for the status.
  std::vector<UsbDeviceStatus> DeviceStatus();

  // Taken before any connection's own mutex.
  std::mutex mutex;
  PacketListener* oscManager;
  std::map<std::string, std::unique_ptr<UsbDeviceConnection>> connections;
  std::atomic<bool> enabled{true};
  std::condition_variable wakeUp;
  bool stopRequested = false;
  const UsbLinkSettings settings;
  std::thread linkThread;

 private:
  void RunLinkThread();
  void PollDevices();
  void TellStateChanged();

  // A change that could not be told because the window's queue was full;
  // the link thread tells it again at its next poll.
  std::atomic<bool> stateUntold_{false};
};

extern UsbLinkManager* gUsbLinkManager;

// Queues one event read from the port on every USB connection, in UDID
// order. Window thread only; throws nothing.
void SendMidiToUsbDevices(const MidiEvent& event);
