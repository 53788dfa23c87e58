// Each direction's share of the window queue. The queue holds
// platform::kPostedMessageLimit messages for both directions together, so
// without a share of its own a flood from the network (or from the port)
// would fill it and take the other direction's MIDI down with it. A record
// takes its place (one unit of its direction's share) when it is posted and
// gives it back when it is destroyed: handled, dropped, or a post that
// failed.
#pragma once

#include <cstddef>

#include "hub/Backlog.h"
#include "platform/MessageWindow.h"

// Records of one direction that may wait at once; the rest of the queue is
// left to the window's own messages (tray, menu, USB state).
constexpr std::size_t kQueueSharePerDirection = platform::kPostedMessageLimit * 2 / 5;

inline Backlog gQueueShareToPort{kQueueSharePerDirection};
inline Backlog gQueueShareFromPort{kQueueSharePerDirection};
