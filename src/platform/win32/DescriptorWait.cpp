#include "platform/DescriptorWait.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

namespace platform {

// The wake-up is a UDP socket on the loopback that sends itself one
// datagram; select() then sees it beside the library's socket, whose own
// mode is left as the library set it.
DescriptorWait::DescriptorWait() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("unable to start Winsock");
  SOCKET wakeUp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (wakeUp == INVALID_SOCKET ||
      ::bind(wakeUp, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
    if (wakeUp != INVALID_SOCKET) ::closesocket(wakeUp);
    ::WSACleanup();
    throw std::runtime_error("unable to create wake-up socket");
  }
  wakeUp_ = static_cast<NativeSocket>(wakeUp);
}

DescriptorWait::~DescriptorWait() {
  ::closesocket(static_cast<SOCKET>(wakeUp_));
  ::WSACleanup();
}

DescriptorWait::Result DescriptorWait::Wait(bool watch, NativeSocket socket, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(wakeUp_), &readable);
  if (watch) FD_SET(static_cast<SOCKET>(socket), &readable);
  timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int ready = ::select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &wait);
  if (ready == SOCKET_ERROR) return Result::Failed;
  // The wake-up datagram is never read, so it stays there for every later wait.
  if (FD_ISSET(static_cast<SOCKET>(wakeUp_), &readable)) return Result::Woken;
  if (watch && FD_ISSET(static_cast<SOCKET>(socket), &readable)) return Result::Readable;
  return Result::TimedOut;
}

void DescriptorWait::Wake() {
  const SOCKET wakeUp = static_cast<SOCKET>(wakeUp_);
  sockaddr_in self{};
  int length = sizeof self;
  if (::getsockname(wakeUp, reinterpret_cast<sockaddr*>(&self), &length) == SOCKET_ERROR) return;
  const char one = 1;
  (void)::sendto(wakeUp, &one, 1, 0, reinterpret_cast<const sockaddr*>(&self), length);
}

}  // namespace platform
