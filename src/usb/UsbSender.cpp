#include "usb/UsbSender.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/Time.h"

namespace {

constexpr auto kNoProgressLimit = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(1);

}  // namespace

UsbSender::UsbSender(std::int32_t socket, const UsbMuxApi& api) : socket(socket), api_(api) {}

UsbSender::~UsbSender() { StopAndJoin(); }

void UsbSender::Start(ThreadStarter startThread) {
  sendThread = startThread([this] { SendLoop(); });
}

void UsbSender::Enqueue(const char* data, std::int32_t size) {
  if (size <= 0 || stopped.load()) return;
  const std::size_t frameSize = static_cast<std::size_t>(size) + 4;
  std::vector<char> frame(frameSize);
  const auto length = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::memcpy(frame.data() + 4, data, static_cast<std::size_t>(size));
  {
    std::lock_guard lock(mutex);
    if (stopped.load()) return;
    if (queue.size() >= kMaxQueuedFrames || queuedBytes + frameSize > kMaxQueuedBytes) {
      SetStoppedLocked();
    } else {
      queue.push_back(std::move(frame));
      queuedBytes += frameSize;
    }
  }
  wakeUp.notify_one();
}

void UsbSender::Stop() {
  {
    std::lock_guard lock(mutex);
    SetStoppedLocked();
  }
  wakeUp.notify_one();
}

void UsbSender::StopAndJoin() {
  Stop();
  if (sendThread.joinable()) sendThread.join();
}

void UsbSender::DiscardQueued() {
  std::lock_guard lock(mutex);
  std::deque<std::vector<char>>().swap(queue);
  queuedBytes = 0;
  if (sending) SetStoppedLocked();
}

void UsbSender::SendLoop() {
  using Clock = platform::MonotonicClock;
  for (;;) {
    std::vector<char> frame;
    {
      std::unique_lock lock(mutex);
      wakeUp.wait(lock, [this] { return stopped.load() || !queue.empty(); });
      if (stopped.load()) return;
      sending = true;
      frame = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= frame.size();
    }
    const auto size = static_cast<std::uint32_t>(frame.size());
    auto lastProgress = Clock::now();
    std::uint32_t written = 0;
    while (!stopped.load() && written < size) {
      std::uint32_t sent = 0;
      const int result = api_.usbmuxd_send(socket, frame.data() + written, size - written, &sent);
      if (result == 0 && sent > 0) {
        written += std::min(sent, size - written);
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress >= kNoProgressLimit) {
        Stop();
        return;
      } else {
        // Waiting on wakeUp rather than sleeping lets a stop cut the pause short.
        std::unique_lock lock(mutex);
        wakeUp.wait_until(lock, Clock::now() + kRetryPause, [this] { return stopped.load(); });
      }
    }
    {
      std::lock_guard lock(mutex);
      sending = false;
    }
    if (stopped.load()) return;
  }
}
