// Questions from other processes of the same user to the running window, on
// the channel that keeps one instance (an abstract Unix socket on Linux, the
// hidden window on Windows). Other users are refused by the channel itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The answering side of one request.
class ControlReply {
 public:
  virtual ~ControlReply() = default;
  // False once the asking process has gone or the channel is stopping; never
  // waits longer than that.
  virtual bool Write(std::string_view text) = 0;
  // Waits at most `timeoutMs`; false once the asker has gone or the channel
  // is stopping.
  virtual bool StillWanted(int timeoutMs) = 0;
};

// Runs on a thread of the channel, never on the window thread; the request
// is the line as received (line feed included), not yet checked. What it
// writes is the answer; writing nothing refuses the request.
using ControlHandler = void (*)(std::string_view request, ControlReply& reply);

// This process's id, for the asker to see which process answered.
std::uint32_t CurrentProcessId();

// Set once, before the window is created.
void SetControlHandler(ControlHandler handler);

enum class AskResult {
  Answered,     // the window answered; its reply went to `onReply`
  NotRunning,   // no window of this class and title for this user
  Refused,      // the window ended the request without an answer
  NoAnswer,     // the name is held, but nothing answered in time
  Unsupported,  // this system's channel carries no requests
};

// Sends `request` to the window of this class and title of the same user and
// hands each piece of its reply to `onReply`, until the reply ends or
// `onReply` returns false. `pieceWaitMs` bounds the wait for each piece
// (negative: for as long as the window lives, as a monitor waits); the
// reply's pieces so far have been handed on when it runs out.
AskResult AskMessageWindow(const char* className, const char* title, const std::string& request,
                           const std::function<bool(std::string_view)>& onReply, int pieceWaitMs);

}  // namespace platform
