/*
 * Offers a socket's bytes to the kernel without blocking and reports how many it took.
 */
#include "platform/StreamSend.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace platform {
namespace {

int SendWithoutWaiting(int socket, const char* data, std::uint32_t size, std::uint32_t* sent) {
  *sent = 0;
  if (socket < 0 || data == nullptr) return -EINVAL;
  for (;;) {
    const ssize_t result = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (result >= 0) {
      *sent = static_cast<std::uint32_t>(result);
      return 0;
    }
    if (errno == EINTR) continue;
    // A full send buffer counts as success with sent left at 0, so callers must look at sent too.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

}  // namespace

SendWithoutWaitingFunction StreamSendWithoutWaiting() { return &SendWithoutWaiting; }

}  // namespace platform
