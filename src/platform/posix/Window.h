// A hidden message window on POSIX systems: its procedure, the queue of the
// thread that made it, and its presence to other processes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/posix/MessageQueue.h"
#include "platform/posix/Presence.h"

namespace platform {

struct Window {
  std::string className;
  std::string title;
  WindowProcedure procedure = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  bool destroyed = false;  // guarded by the queue's lock
  // Last, so that it ends first: its thread hands messages to this window.
  Presence presence;
};

}  // namespace platform
