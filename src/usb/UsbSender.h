#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/Worker.h"
#include "usb/UsbMuxApi.h"

// The sending half of one USB connection: a bounded queue of frames that the
// way out fills and a send worker that writes them to the stream, each
// frame whole. Its stop flag (Stopped) is the stop flag of the whole connection.
// The worker is woken only when it waits, takes every queued frame at once
// and writes them back to back, so a burst of events costs one wake-up and
// one write per device rather than one of each per event. While the worker
// waits, the caller first writes the queued frames to the stream itself, as
// far as the stream takes them without waiting; only what is left wakes the
// worker. A device that keeps up then costs one write per event and no
// wake-up at all.
class UsbSender {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 1024;
  static constexpr std::uint64_t kMaxQueuedBytes = 1'048'576;
  // Frames that wake a waiting worker even when the caller defers the wake.
  static constexpr std::size_t kDeferredFrames = 64;

  UsbSender(std::int32_t socket, const UsbMuxApi& api, platform::ThreadStarter startThread = &platform::StartThread);
  ~UsbSender();
  UsbSender(const UsbSender&) = delete;
  UsbSender& operator=(const UsbSender&) = delete;

  // Starts the send worker; false when the system refused a thread.
  bool Start();

  // Frames one packet and queues it; a packet that does not fit ends the
  // connection. Throws only std::bad_alloc. With `wake` false a waiting
  // worker is left asleep, for a caller that queues more at once and calls
  // Wake after the last (a few dozen frames wake it anyway).
  void Enqueue(const char* data, std::int32_t size, bool wake = true);
  // Wakes the worker when it waits although frames are queued.
  void Wake();
  // The worker is asleep, waiting for frames.
  bool WorkerWaits();
  void Stop();
  // Not on the send worker itself.
  void StopAndJoin();
  // Empties the queue; a frame already half written ends the connection,
  // since the rest of the stream would no longer be framed.
  void DiscardQueued();

  // The connection has ended or is ending; once true, never false again.
  // Read without the lock.
  bool Stopped() const { return worker_.Stopping(); }

 private:
  friend class UsbSenderTestPeer;

  void SendLoop();
  // Writes `batch_` whole; false when the connection ended meanwhile.
  bool WriteBatch();
  void SetStoppedLocked() { worker_.StopLocked(); }
  // With the worker's lock held and the worker waiting: writes the queued frames to the
  // stream as far as it takes them at once; true when nothing is left for
  // the worker. An error is left for the worker to meet.
  bool SendQueuedNowLocked();

  const std::int32_t socket_;
  const UsbMuxApi& api_;
  // The send worker. Its stop flag is the connection's, and its lock
  // (Lock()) guards the members from here to `joined_`.
  platform::Worker worker_;
  std::deque<std::vector<char>> queue_;
  std::uint64_t queuedBytes_ = 0;
  // The worker has taken frames out of the queue and not finished with them.
  bool sending_ = false;
  // The worker waits for frames. Cleared by the waker, so a burst wakes it
  // once.
  bool waiting_ = false;
  // The first queued entry is the unsent rest of a frame written in part.
  bool headStarted_ = false;
  // The caller's queued frames joined for one write.
  std::vector<char> joined_;

  // Worker only: the frames of one pass, and their bytes joined.
  std::deque<std::vector<char>> taken_;
  std::vector<char> batch_;
};
