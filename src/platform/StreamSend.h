// A send on a connected stream socket that never waits: the thread sending
// from the port writes a frame to a device itself when the device's send
// worker is idle, which saves the worker's wake-up on every event.
#pragma once

#include <cstdint>

namespace platform {

// Writes what the stream takes at once: 0 with `*sent` set (0 when the
// stream's buffer is full), or a negative errno value when the stream is
// broken. Never raises SIGPIPE.
using SendWithoutWaitingFunction = int (*)(int socket, const char* data, std::uint32_t size, std::uint32_t* sent);

// Null where the platform's stream sockets offer no such send.
SendWithoutWaitingFunction StreamSendWithoutWaiting();

}  // namespace platform
