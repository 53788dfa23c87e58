// A fake usbmuxd behind the libusbmuxd function table: scripted devices,
// and one scripted stream per connect that the test feeds and reads.
#pragma once

#include <ip/IpEndpointName.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/InboundPackets.h"
#include "usb/UsbMuxApi.h"

using Bytes = std::vector<char>;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Builds the little-endian length and the packet behind it.
Bytes Frame(const Bytes& packet);
Bytes Frame(const std::string& packet);
Bytes Concat(std::initializer_list<Bytes> parts);

class FakeStream {
 public:
  enum class SendMode {
    Accept,      // takes everything offered
    NoProgress,  // result 0, nothing taken
    Fail,        // a negative result
    Hold,        // blocks until ReleaseHold, then takes everything
    Trickle,     // takes at most 7 bytes a call
  };

  explicit FakeStream(int socket) : socket(socket) {}

  // What the device sends: each chunk is handed out by one read (split only
  // when it is longer than the reader's buffer).
  void Push(Bytes chunk);
  // The device goes away: reads fail once the pushed chunks are consumed.
  void Close();
  void SetSendMode(SendMode mode);
  void ReleaseHold();

  // True once the receive worker has consumed every pushed chunk and come
  // back for another read, so it has handled all of it; or once the stream
  // has been closed by the bridge.
  bool WaitDrained();
  bool WaitDisconnected();
  bool WaitSent(std::size_t bytes);
  bool WaitHeld();  // a send is blocked in Hold mode
  Bytes Sent();
  bool Disconnected();
  int DisconnectCalls();
  int SendCalls();     // writes of either kind
  int SendNowCalls();  // of those, sends that never wait

  // The library side.
  int Recv(char* data, std::uint32_t len, std::uint32_t* received, unsigned timeoutMs);
  int Send(const char* data, std::uint32_t len, std::uint32_t* sent);
  // Never waits: in Hold and NoProgress mode it takes nothing.
  int SendNow(const char* data, std::uint32_t len, std::uint32_t* sent);
  int Disconnect();

  const int socket;

 private:
  // With `mutex_` held: what the device takes in the current mode.
  int TakeLocked(const char* data, std::uint32_t len, std::uint32_t* sent);

  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, predicate);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> chunks_;
  std::size_t frontOffset_ = 0;
  std::uint64_t pushes_ = 0;
  std::uint64_t drainedAt_ = 0;
  bool closed_ = false;
  SendMode sendMode_ = SendMode::Accept;
  bool held_ = false;
  bool released_ = false;
  Bytes sent_;
  int disconnectCalls_ = 0;
  int sendCalls_ = 0;
  int sendNowCalls_ = 0;
};

class FakeUsbMux {
 public:
  FakeUsbMux();
  ~FakeUsbMux();

  static UsbMuxApi Api();

  void List(const std::string& udid, std::uint32_t handle, bool acceptsStreams = true);
  void Unlist(const std::string& udid);
  // The n-th stream opened to the device (0 first), once it exists.
  std::shared_ptr<FakeStream> WaitStream(const std::string& udid, std::size_t n = 0);
  std::size_t Connects(const std::string& udid);
  int ListsOutstanding();
  std::vector<unsigned> ConnectPorts();

 private:
  struct Device {
    std::string udid;
    std::uint32_t handle;
    bool acceptsStreams;
  };

  static int GetDeviceList(usbmuxd_device_info_t** list);
  static int DeviceListFree(usbmuxd_device_info_t** list);
  static int Connect(std::uint32_t handle, unsigned short port);
  static int Send(int socket, const char* data, std::uint32_t len, std::uint32_t* sent);
  static int SendNow(int socket, const char* data, std::uint32_t len, std::uint32_t* sent);
  static int RecvTimeout(int socket, char* data, std::uint32_t len, std::uint32_t* received, unsigned timeout);
  static int Disconnect(int socket);
  std::shared_ptr<FakeStream> Stream(int socket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Device> devices_;
  std::map<int, std::shared_ptr<FakeStream>> streams_;
  std::map<std::string, std::vector<std::shared_ptr<FakeStream>>> streamsByUdid_;
  std::vector<unsigned> ports_;
  int nextSocket_ = 100;
  int listsOutstanding_ = 0;
};

// Stands in for the OSC service: keeps every packet it is handed.
class RecordingListener : public InboundPackets {
 public:
  void ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint) override;
  std::vector<Bytes> Packets();
  bool AllFromUsb();
  bool WaitPackets(std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> packets_;
  bool allFromUsb_ = true;
};

// Polls `condition` until it holds or the deadline passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
