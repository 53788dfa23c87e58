/*
 * Plays the usbmuxd client library in memory, so that USB code can be tested without a device. The
 * static functions in the Api table find the live FakeUsbMux through one global pointer and pass
 * socket calls on to the FakeStream registered under that number. A test lists devices, waits for
 * the stream a Connect creates, pushes incoming chunks into it and inspects what was sent, while
 * the code under test may run on another thread. Streams, mux and listener each guard their state
 * with their own mutex and signal changes that the Wait functions look for.
 */
#include "support/FakeUsbMux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The table holds plain function pointers with no context argument, so this is their only way to
// the fake. It allows one FakeUsbMux at a time, which must outlive every call made through its
// table.
FakeUsbMux* gFake = nullptr;

}  // namespace

Bytes Frame(const Bytes& packet) {
  const auto n = static_cast<std::uint32_t>(packet.size());
  Bytes frame(4 + packet.size());
  // The length goes first, lowest byte first, and does not count its own four bytes: a packet of
  // 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  std::copy(packet.begin(), packet.end(), frame.begin() + 4);
  return frame;
}

Bytes Frame(const std::string& packet) { return Frame(Bytes(packet.begin(), packet.end())); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- FakeStream

void FakeStream::Push(Bytes chunk) {
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
  ++pushes_;
  changed_.notify_all();
}

void FakeStream::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void FakeStream::SetSendMode(SendMode mode) {
  std::lock_guard lock(mutex_);
  sendMode_ = mode;
  changed_.notify_all();
}

void FakeStream::ReleaseHold() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool FakeStream::WaitDrained() {
  // An empty queue alone would not show that the last chunk was handled, only that it was taken.
  // Recv copies pushes_ to drainedAt_ when it finds the queue empty, so equality means the reader
  // has come back for more since the last Push. A disconnect also ends the wait, as no reader may
  // return after it.
  return WaitFor([this] { return (chunks_.empty() && drainedAt_ == pushes_) || disconnectCalls_ > 0; });
}

bool FakeStream::WaitDisconnected() {
  return WaitFor([this] { return disconnectCalls_ > 0; });
}

bool FakeStream::WaitSent(std::size_t bytes) {
  return WaitFor([&] { return sent_.size() >= bytes; });
}

bool FakeStream::WaitHeld() {
  return WaitFor([this] { return held_; });
}

Bytes FakeStream::Sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeStream::Disconnected() {
  std::lock_guard lock(mutex_);
  return disconnectCalls_ > 0;
}

int FakeStream::DisconnectCalls() {
  std::lock_guard lock(mutex_);
  return disconnectCalls_;
}

int FakeStream::SendCalls() {
  std::lock_guard lock(mutex_);
  return sendCalls_;
}

int FakeStream::SendNowCalls() {
  std::lock_guard lock(mutex_);
  return sendNowCalls_;
}

int FakeStream::Recv(char* data, std::uint32_t len, std::uint32_t* received, unsigned timeoutMs) {
  std::unique_lock lock(mutex_);
  if (chunks_.empty()) {
    drainedAt_ = pushes_;
    changed_.notify_all();
    // Shorter than asked: a fake may time out early, and tests run faster.
    const auto wait = std::min(std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
    changed_.wait_for(lock, wait, [this] { return !chunks_.empty() || closed_; });
  }
  // Chunks pushed before Close are still delivered; the reset is reported only once the queue is
  // empty.
  if (chunks_.empty()) return closed_ ? -ECONNRESET : -ETIMEDOUT;
  Bytes& front = chunks_.front();
  // One call never joins two chunks, so tests decide where reads are cut. A chunk of 10 bytes read
  // with len 4 arrives as 4, 4 and 2.
  const std::size_t n = std::min<std::size_t>(len, front.size() - frontOffset_);
  std::memcpy(data, front.data() + frontOffset_, n);
  *received = static_cast<std::uint32_t>(n);
  frontOffset_ += n;
  if (frontOffset_ == front.size()) {
    chunks_.pop_front();
    frontOffset_ = 0;
  }
  return 0;
}

int FakeStream::Send(const char* data, std::uint32_t len, std::uint32_t* sent) {
  std::unique_lock lock(mutex_);
  ++sendCalls_;
  if (sendMode_ == SendMode::Hold) {
    held_ = true;
    changed_.notify_all();
    // The wait gives up the lock, so the test can still inspect the stream and call ReleaseHold.
    // Changing the mode does not end the wait, but TakeLocked afterwards goes by the mode then
    // set.
    changed_.wait_for(lock, kDeadline, [this] { return released_; });
    held_ = false;
  }
  return TakeLocked(data, len, sent);
}

int FakeStream::SendNow(const char* data, std::uint32_t len, std::uint32_t* sent) {
  std::lock_guard lock(mutex_);
  ++sendCalls_;
  ++sendNowCalls_;
  *sent = 0;
  if (sendMode_ == SendMode::Hold) return 0;  // never waits: takes nothing
  return TakeLocked(data, len, sent);
}

// The caller must hold mutex_. Trickle takes at most 7 bytes a call, so 20 bytes need three calls:
// 7, 7 and 6. In Hold mode a released Send has all its bytes taken.
int FakeStream::TakeLocked(const char* data, std::uint32_t len, std::uint32_t* sent) {
  if (sendMode_ == SendMode::NoProgress) return 0;
  if (sendMode_ == SendMode::Fail) return -EPIPE;
  if (sendMode_ == SendMode::Trickle) len = std::min<std::uint32_t>(len, 7);
  sent_.insert(sent_.end(), data, data + len);
  *sent = len;
  changed_.notify_all();
  return 0;
}

int FakeStream::Disconnect() {
  std::lock_guard lock(mutex_);
  ++disconnectCalls_;
  changed_.notify_all();
  return 0;
}

// ---- FakeUsbMux

FakeUsbMux::FakeUsbMux() { gFake = this; }
FakeUsbMux::~FakeUsbMux() { gFake = nullptr; }

UsbMuxApi FakeUsbMux::Api() {
  return UsbMuxApi{&GetDeviceList, &DeviceListFree, &Connect, &Send, &RecvTimeout, &Disconnect, &SendNow};
}

void FakeUsbMux::List(const std::string& udid, std::uint32_t handle, bool acceptsStreams) {
  std::lock_guard lock(mutex_);
  devices_.push_back({udid, handle, acceptsStreams});
}

void FakeUsbMux::Unlist(const std::string& udid) {
  // Only the listing goes; streams already connected stay registered and usable.
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Device& d) { return d.udid == udid; });
}

std::shared_ptr<FakeStream> FakeUsbMux::WaitStream(const std::string& udid, std::size_t n) {
  std::unique_lock lock(mutex_);
  // The index n counts from 0, so n = 1 waits for the second connection to this device. If the
  // deadline passes first, the result is null.
  changed_.wait_for(lock, kDeadline, [&] { return streamsByUdid_[udid].size() > n; });
  auto& list = streamsByUdid_[udid];
  return list.size() > n ? list[n] : nullptr;
}

std::size_t FakeUsbMux::Connects(const std::string& udid) {
  std::lock_guard lock(mutex_);
  return streamsByUdid_[udid].size();
}

int FakeUsbMux::ListsOutstanding() {
  std::lock_guard lock(mutex_);
  return listsOutstanding_;
}

std::vector<unsigned> FakeUsbMux::ConnectPorts() {
  std::lock_guard lock(mutex_);
  return ports_;
}

// Returns a shared pointer and drops the mux's lock before the stream is used, so a Recv or a held
// Send that waits does not block calls on other sockets.
std::shared_ptr<FakeStream> FakeUsbMux::Stream(int socket) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(socket);
  return it == streams_.end() ? nullptr : it->second;
}

int FakeUsbMux::GetDeviceList(usbmuxd_device_info_t** list) {
  std::lock_guard lock(gFake->mutex_);
  const auto& devices = gFake->devices_;
  // The extra, zeroed entry ends the list with handle 0. Zeroing also keeps each udid terminated,
  // since strncpy below leaves the last byte alone.
  auto* entries = new usbmuxd_device_info_t[devices.size() + 1]();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    entries[i].handle = devices[i].handle;
    std::strncpy(entries[i].udid, devices[i].udid.c_str(), sizeof entries[i].udid - 1);
  }
  *list = entries;
  ++gFake->listsOutstanding_;
  return static_cast<int>(devices.size());
}

int FakeUsbMux::DeviceListFree(usbmuxd_device_info_t** list) {
  std::lock_guard lock(gFake->mutex_);
  if (*list != nullptr) --gFake->listsOutstanding_;
  delete[] * list;
  *list = nullptr;
  return 0;
}

int FakeUsbMux::Connect(std::uint32_t handle, unsigned short port) {
  std::lock_guard lock(gFake->mutex_);
  // Recorded before the lookup, so refused and unknown devices leave their port here too.
  gFake->ports_.push_back(port);
  for (const Device& device : gFake->devices_) {
    if (device.handle != handle) continue;
    if (!device.acceptsStreams) return -ECONNREFUSED;
    const int socket = gFake->nextSocket_++;
    auto stream = std::make_shared<FakeStream>(socket);
    gFake->streams_[socket] = stream;
    gFake->streamsByUdid_[device.udid].push_back(stream);
    gFake->changed_.notify_all();
    return socket;
  }
  return -ENODEV;
}

int FakeUsbMux::Send(int socket, const char* data, std::uint32_t len, std::uint32_t* sent) {
  auto stream = gFake->Stream(socket);
  return stream ? stream->Send(data, len, sent) : -EBADF;
}

int FakeUsbMux::SendNow(int socket, const char* data, std::uint32_t len, std::uint32_t* sent) {
  auto stream = gFake->Stream(socket);
  return stream ? stream->SendNow(data, len, sent) : -EBADF;
}

int FakeUsbMux::RecvTimeout(int socket, char* data, std::uint32_t len, std::uint32_t* received, unsigned timeout) {
  auto stream = gFake->Stream(socket);
  return stream ? stream->Recv(data, len, received, timeout) : -EBADF;
}

int FakeUsbMux::Disconnect(int socket) {
  // The stream is not removed from the map, so a repeated Disconnect reaches the same stream and
  // shows in its count.
  auto stream = gFake->Stream(socket);
  return stream ? stream->Disconnect() : -1;
}

// ---- RecordingListener

void RecordingListener::ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint) {
  std::lock_guard lock(mutex_);
  packets_.emplace_back(data, data + size);
  // A packet from USB is recognised by carrying both the ANY address and the ANY port; one packet
  // with anything else clears the flag.
  if (remoteEndpoint.address != IpEndpointName::ANY_ADDRESS || remoteEndpoint.port != IpEndpointName::ANY_PORT) {
    allFromUsb_ = false;
  }
  changed_.notify_all();
}

std::vector<Bytes> RecordingListener::Packets() {
  std::lock_guard lock(mutex_);
  return packets_;
}

bool RecordingListener::AllFromUsb() {
  std::lock_guard lock(mutex_);
  return allFromUsb_;
}

bool RecordingListener::WaitPackets(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Packets that arrived before the call count as well, and more than count also satisfies it.
  // False means the deadline passed.
  return changed_.wait_for(lock, kDeadline, [&] { return packets_.size() >= count; });
}
