#include "osc/PeerFanOut.h"

#include <algorithm>
#include <utility>

namespace {

template <typename Channels>
auto LowerBound(const Channels& channels, std::uint32_t address) {
  return std::lower_bound(channels.begin(), channels.end(), address,
                          [](const auto& channel, std::uint32_t value) { return channel->address < value; });
}

}  // namespace

PeerFanOut::PeerFanOut(SenderMaker makeSender, Clock clock)
    : makeSender_(std::move(makeSender)), clock_(clock), current_(std::make_unique<const Channels>()) {
  published_.store(current_.get());
}

// The new snapshot goes in force at once; an old one is freed only while the
// sending thread is not reading it, which it announces before it reads and
// checks again after, so that it never reads one freed meanwhile.
void PeerFanOut::Publish(std::unique_ptr<const Channels> next) {
  empty_.store(next->empty(), std::memory_order_release);
  published_.store(next.get());
  retired_.push_back(std::move(current_));
  current_ = std::move(next);
  const Channels* reading = reading_.load();
  std::erase_if(retired_, [reading](const auto& old) { return old.get() != reading; });
}

void PeerFanOut::Add(std::uint32_t address) {
  std::lock_guard<std::mutex> guard(writeLock_);
  const Channels& current = *current_;
  const auto place = LowerBound(current, address);
  if (place != current.end() && (*place)->address == address) return;
  auto channel = std::make_shared<Channel>(address);
  // Made outside the sending thread: opening a socket is the slow part.
  try {
    if (makeSender_) channel->sender = makeSender_(address);
  } catch (...) {
  }
  auto next = std::make_unique<Channels>();
  next->reserve(current.size() + 1);
  next->insert(next->end(), current.begin(), place);
  next->push_back(std::move(channel));
  next->insert(next->end(), place, current.end());
  Publish(std::move(next));
}

void PeerFanOut::Remove(std::uint32_t address) {
  std::lock_guard<std::mutex> guard(writeLock_);
  const Channels& current = *current_;
  const auto place = LowerBound(current, address);
  if (place == current.end() || (*place)->address != address) return;
  auto next = std::make_unique<Channels>();
  next->reserve(current.size() - 1);
  next->insert(next->end(), current.begin(), place);
  next->insert(next->end(), place + 1, current.end());
  // The channel itself goes with the last snapshot that holds it.
  Publish(std::move(next));
}

PeerFanOut::Channel* PeerFanOut::Find(std::uint32_t address) const {
  const Channels& current = *current_;
  const auto place = LowerBound(current, address);
  if (place == current.end() || (*place)->address != address) return nullptr;
  return place->get();
}

bool PeerFanOut::Heard(std::uint32_t address) {
  if (inOutage_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(writeLock_);
  Channel* channel = Find(address);
  if (channel == nullptr) return false;
  // Most messages come from peers that were never in trouble: no store then.
  if (!channel->inOutageVisible.load(std::memory_order_relaxed)) return false;
  channel->heard.store(true, std::memory_order_release);
  return channel->setAside.load(std::memory_order_acquire);
}

void PeerFanOut::Send(const char* data, std::size_t size) {
  const Channels* channels = published_.load();
  for (;;) {
    reading_.store(channels);
    const Channels* latest = published_.load();
    if (latest == channels) break;
    channels = latest;
  }
  // The peers whose sends are failing come after the others, so that one
  // whose address stopped answering never stands in front of one that
  // answers; each peer still gets the port's order.
  const bool anyInOutage = inOutage_.load(std::memory_order_relaxed) > 0;
  const std::int64_t now = anyInOutage ? clock_() : 0;
  for (const std::shared_ptr<Channel>& channel : *channels) {
    Channel& c = *channel;
    if (c.heard.load(std::memory_order_relaxed) && c.heard.exchange(false)) {
      EndOutage(c);
      c.setAsideLogged.store(false, std::memory_order_relaxed);
      c.setAside.store(false, std::memory_order_release);
    }
    c.later = c.inOutage;
    if (!c.later) SendTo(c, data, size, now);
  }
  if (anyInOutage) {
    for (const std::shared_ptr<Channel>& channel : *channels) {
      if (channel->later) SendTo(*channel, data, size, now);
    }
  }
  reading_.store(nullptr);
}

// A peer in an outage whose sends go through again for kOutageGapMs is
// over it, whether or not it sent anything meanwhile.
void PeerFanOut::SendTo(Channel& channel, const char* data, std::size_t size, std::int64_t now) {
  if (channel.setAside.load(std::memory_order_relaxed)) return;
  const platform::UdpSendResult result =
      channel.sender ? channel.sender->Send(data, size) : platform::UdpSendResult::Failed;
  if (result == platform::UdpSendResult::Sent) {
    channel.sent.fetch_add(1, std::memory_order_relaxed);
    if (channel.inOutage && now - channel.lastFailure > kOutageGapMs) EndOutage(channel);
  } else {
    NoteFailure(channel, result);
  }
}

void PeerFanOut::EndOutage(Channel& channel) {
  if (channel.inOutage) inOutage_.fetch_sub(1, std::memory_order_relaxed);
  if (channel.holdsLittle && channel.sender) channel.sender->Failing(false);
  channel.holdsLittle = false;
  channel.inOutage = false;
  channel.inOutageVisible.store(false, std::memory_order_relaxed);
}

void PeerFanOut::NoteFailure(Channel& channel, platform::UdpSendResult result) {
  switch (result) {
    case platform::UdpSendResult::Full:
      channel.full.fetch_add(1, std::memory_order_relaxed);
      break;
    case platform::UdpSendResult::Unreachable:
      channel.unreachable.fetch_add(1, std::memory_order_relaxed);
      break;
    case platform::UdpSendResult::Refused:
      channel.refused.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      channel.failed.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  const std::int64_t now = clock_();
  if (!channel.inOutage || now - channel.lastFailure > kOutageGapMs) {
    if (!channel.inOutage) inOutage_.fetch_add(1, std::memory_order_release);
    channel.inOutage = true;
    channel.inOutageVisible.store(true, std::memory_order_relaxed);
    channel.outageSince = now;
  }
  channel.lastFailure = now;
  if (!channel.holdsLittle && now - channel.outageSince >= kHoldLittleAfterMs) {
    channel.holdsLittle = true;
    if (channel.sender) channel.sender->Failing(true);
  }
  if (now - channel.outageSince >= kSetAsideAfterMs) channel.setAside.store(true, std::memory_order_release);
}

PeerDelivery PeerFanOut::Delivery(std::uint32_t address) const {
  std::lock_guard<std::mutex> guard(writeLock_);
  const Channel* channel = Find(address);
  if (channel == nullptr) return {};
  return {channel->sent.load(std::memory_order_relaxed),        channel->full.load(std::memory_order_relaxed),
          channel->unreachable.load(std::memory_order_relaxed), channel->refused.load(std::memory_order_relaxed),
          channel->failed.load(std::memory_order_relaxed),      channel->setAside.load(std::memory_order_acquire)};
}

std::vector<std::uint32_t> PeerFanOut::TakeNewlySetAside() {
  std::vector<std::uint32_t> addresses;
  std::lock_guard<std::mutex> guard(writeLock_);
  for (const std::shared_ptr<Channel>& channel : *current_) {
    if (channel->setAside.load(std::memory_order_acquire) && !channel->setAsideLogged.exchange(true)) {
      addresses.push_back(channel->address);
    }
  }
  return addresses;
}
