#pragma once

#include <cstddef>

#include "hub/Backlog.h"

// System-exclusive bytes from the network that wait for the port. The port
// takes one long message per period, far less than a network can send, so
// without a bound a flood of "/sysex" would pile up in the window queue
// (10 000 messages of up to 32 000 bytes each). What does not fit is dropped
// at arrival; the room goes back when the record that holds it is destroyed.
// The bound counts the bytes the port will be given: 2 MiB, the 4 MiB of text
// (two characters a byte) that arrive for them, so the same messages fit.
class SysexBacklog : public Backlog {
 public:
  static constexpr std::size_t kLimit = 2 * 1024 * 1024;

  SysexBacklog() : Backlog(kLimit) {}
};

inline SysexBacklog gSysexBacklogToPort;
