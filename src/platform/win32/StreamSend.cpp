#include "platform/StreamSend.h"

namespace platform {

// The usbmuxd client's sockets are blocking, and switching one to
// non-blocking would change every other call on it: frames always go
// through the send worker here.
SendWithoutWaitingFunction StreamSendWithoutWaiting() { return nullptr; }

}  // namespace platform
