#include "usb/UsbLinkManager.h"

#include <ip/PacketListener.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hub/Log.h"
#include "hub/MidiMonitor.h"
#include "osc/OSCManager.h"
#include "platform/Time.h"

UsbLinkManager* gUsbLinkManager = nullptr;

namespace {

// Frees the device list on every way out of a poll, a null list included.
class DeviceList {
 public:
  explicit DeviceList(const UsbMuxApi& api) : api_(api) {}
  ~DeviceList() { api_.usbmuxd_device_list_free(&list); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  usbmuxd_device_info_t* list = nullptr;

 private:
  const UsbMuxApi& api_;
};

}  // namespace

UsbLinkManager::UsbLinkManager(OSCManager* oscManager) : UsbLinkManager(static_cast<PacketListener*>(oscManager), {}) {}

UsbLinkManager::UsbLinkManager(PacketListener* oscManager, UsbLinkSettings settings)
    : oscManager(oscManager), settings(settings) {
  try {
    linkThread = settings.startThread([this] { RunLinkThread(); });
  } catch (...) {
    // Without a link thread no device is ever connected; the rest of the
    // bridge runs on, and the tray and the fan-out see no connections.
  }
}

UsbLinkManager::~UsbLinkManager() {
  {
    std::lock_guard lock(mutex);
    stopRequested = true;
  }
  wakeUp.notify_all();
  if (linkThread.joinable()) linkThread.join();
  std::map<std::string, std::unique_ptr<UsbDeviceConnection>> remaining;
  {
    std::lock_guard lock(mutex);
    remaining.swap(connections);
  }
}

void UsbLinkManager::SetEnabled(bool value) {
  bool changed = false;
  {
    std::lock_guard lock(mutex);
    changed = enabled.exchange(value) != value;
    if (!value) {
      for (auto& entry : connections) entry.second->sender.DiscardQueued();
    }
  }
  if (changed) TellStateChanged();
}

// A post lost to a full queue would leave an open menu stale until some
// later change, so the link thread tells it again at its next poll.
void UsbLinkManager::TellStateChanged() {
  if (settings.stateWindow && !platform::PostWindowMessage(settings.stateWindow, WM_USB_STATE_CHANGED, 0, 0)) {
    stateUntold_.store(true);
  }
}

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<UsbDeviceStatus> UsbLinkManager::DeviceStatus() {
  std::vector<UsbDeviceStatus> devices;
  const std::int64_t now = NowMs();
  std::lock_guard lock(mutex);
  for (const auto& [id, connection] : connections) {
    if (connection->sender.Stopped()) continue;
    devices.push_back({id, now - connection->connectedAtMs, connection->packetsIn.load(std::memory_order_relaxed),
                       connection->packetsOut.load(std::memory_order_relaxed)});
  }
  return devices;
}

std::uint64_t UsbLinkManager::ConnectionCount() {
  std::lock_guard lock(mutex);
  return connections.size();
}

void UsbLinkManager::RunLinkThread() {
  std::unique_lock lock(mutex);
  while (!stopRequested) {
    const std::size_t before = connections.size();
    lock.unlock();
    try {
      PollDevices();
    } catch (...) {
      // Out of memory during a poll: the next poll tries again.
    }
    lock.lock();
    if (connections.size() != before || stateUntold_.exchange(false)) {
      lock.unlock();
      TellStateChanged();
      lock.lock();
    }
    const auto deadline = platform::MonotonicClock::now() + settings.pollInterval;
    wakeUp.wait_until(lock, deadline, [this] { return stopRequested; });
  }
}

void UsbLinkManager::PollDevices() {
  const UsbMuxApi& api = *settings.api;

  std::vector<std::unique_ptr<UsbDeviceConnection>> ended;
  {
    std::lock_guard lock(mutex);
    ended.reserve(connections.size());
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second->sender.Stopped()) {
        LogInfo("USB device " + it->first + " went away");
        ended.push_back(std::move(it->second));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended) connection.reset();

  DeviceList devices(api);
  const int count = api.usbmuxd_get_device_list(&devices.list);
  if (devices.list == nullptr) return;
  for (int i = 0; i < count && devices.list[i].handle != 0; ++i) {
    const usbmuxd_device_info_t& entry = devices.list[i];
    const char* udidEnd = std::find(entry.udid, entry.udid + sizeof entry.udid, '\0');
    std::string key(entry.udid, udidEnd);
    {
      std::lock_guard lock(mutex);
      if (connections.count(key) != 0) continue;
    }
    const int socket = api.usbmuxd_connect(entry.handle, kDevicePort);
    if (socket < 0) continue;
    std::unique_ptr<UsbDeviceConnection> connection;
    try {
      connection = std::make_unique<UsbDeviceConnection>(socket, oscManager, this);
    } catch (...) {
      api.usbmuxd_disconnect(socket);
      throw;
    }
    // Declared before the lock, so a failed insertion destroys the
    // connection outside it.
    LogInfo("USB device " + key + " connected");
    connection->connectedAtMs = NowMs();
    connection->sourceId.store(NameUsbSource(key));
    std::lock_guard lock(mutex);
    connections.emplace(std::move(key), std::move(connection));
  }
}
