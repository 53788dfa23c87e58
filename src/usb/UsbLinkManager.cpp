#include "usb/UsbLinkManager.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hub/Log.h"
#include "hub/MidiMonitor.h"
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

UsbLinkManager::UsbLinkManager(InboundPackets* inbound, UsbLinkSettings settings)
    : settings_(settings), inbound_(inbound), linkWorker_(settings_.startThread) {
  // The first poll at once, each later one an interval after the previous
  // one ended. A link thread the system refuses leaves no device ever
  // connected; the rest of the bridge runs on, and the tray and the fan-out
  // see no connections.
  linkWorker_.Start([this] {
    linkWorker_.Every(
        settings_.pollInterval, [this] { PollAndReport(); }, platform::Worker::FirstRun::AtOnce);
  });
}

UsbLinkManager::~UsbLinkManager() {
  linkWorker_.Stop();
  linkWorker_.Join();
  std::map<std::string, std::unique_ptr<UsbDeviceConnection>> remaining;
  {
    std::lock_guard lock(mutex_);
    remaining.swap(connections_);
  }
}

void UsbLinkManager::SetEnabled(bool value) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = enabled_.exchange(value) != value;
    if (!value) {
      for (auto& entry : connections_) entry.second->DiscardQueued();
    }
  }
  if (changed) ReportStateChange();
}

// A post lost to a full queue would leave an open menu stale until some
// later change, so the link thread reports it again at its next poll.
void UsbLinkManager::ReportStateChange() {
  if (settings_.stateWindow && !platform::PostWindowMessage(settings_.stateWindow, WM_USB_STATE_CHANGED, 0, 0)) {
    stateUnreported_.store(true);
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
  std::lock_guard lock(mutex_);
  for (const auto& [id, connection] : connections_) {
    if (connection->Stopped()) continue;
    devices.push_back({id, now - connection->ConnectedAtMs(), connection->PacketsIn(), connection->PacketsOut()});
  }
  return devices;
}

std::uint64_t UsbLinkManager::ConnectionCount() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void UsbLinkManager::PollAndReport() {
  const std::uint64_t before = ConnectionCount();
  try {
    PollDevices();
  } catch (...) {
    // Out of memory during a poll: the next poll tries again.
  }
  if (ConnectionCount() != before || stateUnreported_.exchange(false)) ReportStateChange();
}

void UsbLinkManager::PollDevices() {
  const UsbMuxApi& api = *settings_.api;

  std::vector<std::unique_ptr<UsbDeviceConnection>> ended;
  {
    std::lock_guard lock(mutex_);
    ended.reserve(connections_.size());
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->Stopped()) {
        LogInfo("USB device " + it->first + " went away");
        ended.push_back(std::move(it->second));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended) connection.reset();

  DeviceList devices(api);
  const int count = api.usbmuxd_get_device_list(&devices.list);
  // Logged when it changes, so a machine without usbmuxd logs it once.
  if (count < 0 && !usbmuxdMissing_) {
    const auto interval = settings_.pollInterval.count();
    LogInfo(
        "usbmuxd does not answer (not installed or not running; on Debian the package usbmuxd): no USB devices are "
        "looked for until it does; the bridge asks it again every " +
        (interval % 1000 == 0 ? std::to_string(interval / 1000) + " s" : std::to_string(interval) + " ms"));
  } else if (count >= 0 && usbmuxdMissing_) {
    LogInfo("usbmuxd answers: USB devices are looked for");
  }
  usbmuxdMissing_ = count < 0;
  if (devices.list == nullptr) return;
  for (int i = 0; i < count && devices.list[i].handle != 0; ++i) {
    const usbmuxd_device_info_t& entry = devices.list[i];
    const char* udidEnd = std::find(entry.udid, entry.udid + sizeof entry.udid, '\0');
    std::string key(entry.udid, udidEnd);
    {
      std::lock_guard lock(mutex_);
      if (connections_.count(key) != 0) continue;
    }
    const int socket = api.usbmuxd_connect(entry.handle, kDevicePort);
    if (socket < 0) continue;
    std::unique_ptr<UsbDeviceConnection> connection;
    try {
      connection = std::make_unique<UsbDeviceConnection>(socket, inbound_, enabled_, api, settings_.startThread);
    } catch (...) {
      api.usbmuxd_disconnect(socket);
      throw;
    }
    // Declared before the lock, so a failed insertion destroys the
    // connection outside it.
    LogInfo("USB device " + key + " connected");
    connection->Identify(NowMs(), NameUsbSource(key));
    std::lock_guard lock(mutex_);
    connections_.emplace(std::move(key), std::move(connection));
  }
}
