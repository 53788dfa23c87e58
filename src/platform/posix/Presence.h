// A window's presence to the other processes of the same user on POSIX
// systems: a listening abstract Unix socket named after the user, the class
// and the title. Other processes find the window by connecting to it, learn
// its process from the socket's credentials, and ask it to close.
#pragma once

#include <functional>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/Worker.h"
#include "platform/posix/ControlChannel.h"

namespace platform {

// A descriptor closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd_(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }
  void Reset(int value = -1);
  int Release() {
    const int value = fd_;
    fd_ = -1;
    return value;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Starts a thread with every signal blocked: the threads behind the presence
// (the presence thread, the control connections) must never take a
// termination signal meant for the window. A thread starter for Worker.
std::thread StartWithSignalsBlocked(std::function<void()> body);

class Presence {
 public:
  Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence() { Stop(); }

  // A close request from another process; the window thread answers on
  // `replySocket` once it has handled it, and closes it.
  using CloseRequest = std::function<void(int replySocket)>;

  // Takes the name and starts answering: Created, NameTaken when a process
  // has the name already, or Failed.
  CreateResult Start(const char* className, const char* title, CloseRequest onClose);
  // The name is free again once this returns.
  void Stop();

 private:
  void Serve(const CloseRequest& onClose);

  FileDescriptor listenSocket_;
  FileDescriptor stopEvent_;
  Worker worker_{&StartWithSignalsBlocked};
  ControlConnections control_;  // requests: status and monitor
};

// Who holds the window's name, found without waiting on it; for a window of
// this user, `connection` gets a connection to its presence.
WindowHolder ConnectToPresence(const char* className, const char* title, FileDescriptor& connection);

}  // namespace platform
