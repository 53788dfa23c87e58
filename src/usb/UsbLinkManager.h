#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/InboundPackets.h"
#include "hub/MidiEndpoint.h"
#include "hub/WindowMessages.h"
#include "platform/Worker.h"
#include "report/StatusReport.h"
#include "usb/UsbDeviceConnection.h"
#include "usb/UsbMuxApi.h"

// What the link is built on; the bridge uses the defaults, tests a fake
// usbmuxd, a shorter poll interval or a thread starter that fails.
struct UsbLinkSettings {
  const UsbMuxApi* api = &SystemUsbMuxApi();
  std::chrono::milliseconds pollInterval{3000};
  platform::ThreadStarter startThread = &platform::StartThread;
  // Gets WM_USB_STATE_CHANGED when the switch or the connection count changes.
  platform::WindowHandle stateWindow = nullptr;
  // The OSC packet of an event read from the port, which each USB frame
  // carries; null: nothing goes to the devices.
  OutgoingMidi::Encoder encode = nullptr;
};

// The single owner of the USB connections: a link thread lists the devices
// that usbmuxd knows every 3 s and keeps one connection to port 8888 on each.
// As the USB sink of the way out it queues each event read from the port on
// every connection.
class UsbLinkManager : public MidiSink {
 public:
  static constexpr unsigned short kDevicePort = 8888;

  // Every packet the devices send goes to `inbound`.
  explicit UsbLinkManager(InboundPackets* inbound, UsbLinkSettings settings = {});
  // The bridge never destroys its manager; tests do.
  ~UsbLinkManager();
  UsbLinkManager(const UsbLinkManager&) = delete;
  UsbLinkManager& operator=(const UsbLinkManager&) = delete;

  // Any thread, without a lock.
  bool IsEnabled() const { return enabled_.load(); }
  void SetEnabled(bool value);
  // Includes connections that have ended but not yet been removed by a poll.
  std::uint64_t ConnectionCount();
  // The connected devices, in UDID order, for the status.
  std::vector<UsbDeviceStatus> DeviceStatus();

  // Queues the event's packet on every connection, in UDID order. The way
  // out's sending thread only; throws nothing. Within a burst the workers
  // are woken once, by its last event or EndOfBurst.
  void SendMidi(OutgoingMidi& midi) override;
  void EndOfBurst() override;

 private:
  friend class UsbLinkTestPeer;

  // One turn of the link thread: a poll, then news for the window.
  void PollAndReport();
  void PollDevices();
  void ReportStateChange();
  // Wakes every worker that waits although frames are queued for it.
  void WakeAll();

  const UsbLinkSettings settings_;
  InboundPackets* const inbound_;
  // Guards `connections_` and every change of `enabled_`. Always taken
  // before a connection's own lock, never the other way.
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<UsbDeviceConnection>> connections_;
  std::atomic<bool> enabled_{true};
  // A change that could not be reported because the window's queue was
  // full; the link thread reports it again at its next poll.
  std::atomic<bool> stateUnreported_{false};
  // The sending thread only: a previous event left its frames queued
  // without waking the workers, because more of its burst followed.
  bool wakeOwed_ = false;
  // The link thread: a timer that polls every `pollInterval`.
  platform::Worker linkWorker_;
  // Whether the last poll found usbmuxd not answering; link thread only.
  bool usbmuxdMissing_ = false;
};

extern UsbLinkManager* gUsbLinkManager;
