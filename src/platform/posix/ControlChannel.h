// The request side of a window's presence on POSIX systems: each connection
// that asks something gets a thread of its own, so that a monitor that runs
// for hours never holds up the presence's probes and close requests.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "platform/Worker.h"

namespace platform {

class ControlConnections {
 public:
  ControlConnections();
  ControlConnections(const ControlConnections&) = delete;
  ControlConnections& operator=(const ControlConnections&) = delete;
  ~ControlConnections();

  // Takes `client` (already checked to be of the same user) and answers its
  // request on a thread of its own; closes it at once when too many are open.
  void Serve(int client);
  // Ends every connection's wait and writes, and joins their threads. Called
  // once the presence's thread, the only caller of Serve, has ended; Serve
  // may be called again afterwards (a presence started again).
  void Stop();

 private:
  struct Connection;
  void Reap();

  std::mutex lock;
  std::list<std::unique_ptr<Connection>> connections;  // under `lock`
};

// The byte that opens a request, after which the request line follows.
constexpr char kControlRequestByte = 'Q';

}  // namespace platform
