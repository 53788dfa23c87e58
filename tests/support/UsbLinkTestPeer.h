// Reaches into a UsbLinkManager's connections, each look under the
// manager's mutex, so that tests and benchmarks can see the senders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "usb/UsbLinkManager.h"

class UsbLinkTestPeer {
 public:
  // Calls `visit(udid, sender)` for every connection, in UDID order, with
  // the manager's mutex held.
  template <typename Visit>
  static void ForEachSender(UsbLinkManager& manager, Visit&& visit) {
    std::lock_guard lock(manager.mutex_);
    for (auto& entry : manager.connections_) visit(entry.first, entry.second->sender_);
  }
  // The sender of the device's connection; the connection must stay in the
  // map while the test uses it.
  static UsbSender& SenderOf(UsbLinkManager& manager, const std::string& udid) {
    std::lock_guard lock(manager.mutex_);
    return manager.connections_.at(udid)->sender_;
  }
  // The stream of the device's connection; -1 when it has none.
  static std::int32_t SocketOf(UsbLinkManager& manager, const std::string& udid) {
    std::lock_guard lock(manager.mutex_);
    auto it = manager.connections_.find(udid);
    return it == manager.connections_.end() ? -1 : it->second->socket_;
  }
};
