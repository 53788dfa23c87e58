#include "usb/UsbSender.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/Time.h"

namespace {

constexpr auto kNoProgressLimit = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(1);
// A joined buffer larger than this is given back after its write, so a
// burst does not pin memory on every device for good.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;

// The frames' bytes back to back, in their order, for one write.
void JoinFrames(const std::deque<std::vector<char>>& frames, std::vector<char>& joined) {
  joined.clear();
  for (const auto& frame : frames) joined.insert(joined.end(), frame.begin(), frame.end());
}

void GiveBackIfLarge(std::vector<char>& buffer) {
  if (buffer.capacity() > kKeptBatchBytes) std::vector<char>().swap(buffer);
}

}  // namespace

UsbSender::UsbSender(std::int32_t socket, const UsbMuxApi& api, platform::ThreadStarter startThread)
    : socket_(socket), api_(api), worker_(startThread) {}

UsbSender::~UsbSender() { StopAndJoin(); }

bool UsbSender::Start() {
  return worker_.Start([this] { SendLoop(); });
}

void UsbSender::Enqueue(const char* data, std::int32_t size, bool wake) {
  if (size <= 0 || Stopped()) return;
  const std::size_t frameSize = static_cast<std::size_t>(size) + 4;
  std::vector<char> frame(frameSize);
  const auto length = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::memcpy(frame.data() + 4, data, static_cast<std::size_t>(size));
  bool notify = false;
  {
    auto lock = worker_.Lock();
    if (Stopped()) return;
    if (queue_.size() >= kMaxQueuedFrames || queuedBytes_ + frameSize > kMaxQueuedBytes) {
      // The stop ends the worker's wait or retry pause at once.
      SetStoppedLocked();
    } else {
      queue_.push_back(std::move(frame));
      queuedBytes_ += frameSize;
      // A worker that is writing takes this frame with its next pass.
      notify = waiting_ && (wake || queue_.size() >= kDeferredFrames) && !SendQueuedNowLocked();
    }
    if (notify) waiting_ = false;
  }
  if (notify) worker_.Wake();
}

bool UsbSender::SendQueuedNowLocked() {
  if (api_.sendWithoutWaiting == nullptr || queue_.empty()) return false;
  const char* data = queue_.front().data();
  std::size_t size = queue_.front().size();
  if (queue_.size() > 1) {
    JoinFrames(queue_, joined_);
    data = joined_.data();
    size = joined_.size();
  }
  std::uint32_t sent = 0;
  const int result = api_.sendWithoutWaiting(socket_, data, static_cast<std::uint32_t>(size), &sent);
  GiveBackIfLarge(joined_);
  if (result != 0 || sent == 0) return false;
  std::size_t left = std::min<std::size_t>(sent, size);
  queuedBytes_ -= left;
  // Frames that went whole leave the queue; one that went in part keeps only
  // its rest, which must lead the stream before anything else.
  while (!queue_.empty() && left >= queue_.front().size()) {
    left -= queue_.front().size();
    queue_.pop_front();
    headStarted_ = false;
  }
  if (left > 0) {
    auto& head = queue_.front();
    head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(left));
    headStarted_ = true;
  }
  return queue_.empty();
}

void UsbSender::Wake() {
  bool notify = false;
  {
    auto lock = worker_.Lock();
    notify = waiting_ && !queue_.empty() && !SendQueuedNowLocked();
    if (notify) waiting_ = false;
  }
  if (notify) worker_.Wake();
}

bool UsbSender::WorkerWaits() {
  auto lock = worker_.Lock();
  return waiting_;
}

void UsbSender::Stop() { worker_.Stop(); }

void UsbSender::StopAndJoin() {
  worker_.Stop();
  worker_.Join();
}

void UsbSender::DiscardQueued() {
  auto lock = worker_.Lock();
  std::deque<std::vector<char>>().swap(queue_);
  queuedBytes_ = 0;
  if (sending_ || headStarted_) SetStoppedLocked();
  headStarted_ = false;
}

void UsbSender::SendLoop() {
  for (;;) {
    {
      auto lock = worker_.Lock();
      // The waker clears `waiting_` as it wakes the worker; a queue emptied
      // meanwhile (DiscardQueued) sends it back to waiting.
      while (!Stopped() && queue_.empty()) {
        waiting_ = true;
        worker_.Wait(lock, [this] { return !waiting_; });
        waiting_ = false;
      }
      if (Stopped()) return;
      sending_ = true;
      taken_.swap(queue_);
      queuedBytes_ = 0;
      headStarted_ = false;  // a started rest now leads this pass
    }
    // Joined outside the lock; the frames stay whole and in their order.
    JoinFrames(taken_, batch_);
    taken_.clear();
    const bool whole = WriteBatch();
    GiveBackIfLarge(batch_);
    {
      auto lock = worker_.Lock();
      sending_ = false;
    }
    if (!whole || Stopped()) return;
  }
}

bool UsbSender::WriteBatch() {
  using Clock = platform::MonotonicClock;
  const auto size = static_cast<std::uint32_t>(batch_.size());
  auto lastProgress = Clock::now();
  std::uint32_t written = 0;
  while (!Stopped() && written < size) {
    std::uint32_t sent = 0;
    const int result = api_.usbmuxd_send(socket_, batch_.data() + written, size - written, &sent);
    if (result == 0 && sent > 0) {
      written += std::min(sent, size - written);
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= kNoProgressLimit) {
      Stop();
      return false;
    } else {
      // A stop cuts the pause short.
      worker_.Pause(kRetryPause);
    }
  }
  return written == size;
}
