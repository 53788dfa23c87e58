/*
 * Runs one USB device's connection over a usbmuxd socket that a sender and a receive thread share.
 * The receive thread reads bytes, lets the frame reader cut them into packets and passes these to
 * the inbound handler. Once started, it also owns the teardown: it joins the sender, then
 * disconnects the socket.
 */
#include "usb/UsbDeviceConnection.h"

#include <ip/IpEndpointName.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "hub/InboundPackets.h"
#include "hub/MidiMonitor.h"
#include "hub/MidiThreads.h"
#include "platform/Time.h"

namespace {

constexpr std::uint32_t kReadSize = 4096;
// Bounds how long a quiet device keeps the receive loop from noticing a stop, and so the
// destructor's join.
constexpr unsigned kReadTimeoutMs = 250;

}  // namespace

UsbDeviceConnection::UsbDeviceConnection(std::int32_t socket, InboundPackets* inbound, const std::atomic<bool>& enabled,
                                         const UsbMuxApi& api, platform::ThreadStarter startThread)
    : inbound_(inbound),
      enabled_(enabled),
      api_(api),
      socket_(socket),
      sender_(socket, api, startThread),
      receiver_(startThread) {
  if (!sender_.Start()) {
    sender_.Stop();
    api_.usbmuxd_disconnect(socket_);
    return;
  }
  // Without a receive thread nobody else would end the sender and close the socket, so it is done
  // here.
  if (!receiver_.Start([this] { ReceiveLoop(); })) {
    sender_.StopAndJoin();
    api_.usbmuxd_disconnect(socket_);
  }
}

UsbDeviceConnection::~UsbDeviceConnection() {
  sender_.Stop();
  receiver_.Join();
  // After the join, so no packet can still arrive under this id; 0 means none was set.
  if (const std::uint32_t id = sourceId_.load()) ForgetUsbSource(id);
}

void UsbDeviceConnection::ReceiveLoop() {
  // Its reads stamp the notes: a late wake-up would make them late.
  RaiseMidiThread("USB receive worker");
  try {
    UsbFrameReader reader;
    std::vector<char> readBuffer(kReadSize);
    // When the read that completed a packet returned: its arrival.
    platform::ArrivalTime arrival{};
    const auto deliver = [this, &arrival](const char* packet, std::int32_t length) {
      if (sender_.Stopped()) return false;
      // While disabled, packets are still taken from the stream but dropped, so the framing stays
      // in step.
      if (enabled_.load() && inbound_ != nullptr) {
        packetsIn_.fetch_add(1, std::memory_order_relaxed);
        SetThreadMidiSource({MidiSource::Kind::Usb, sourceId_.load(std::memory_order_relaxed)});
        try {
          inbound_->ProcessPacket(packet, length, IpEndpointName(IpEndpointName::ANY_ADDRESS, IpEndpointName::ANY_PORT),
                                  arrival);
        } catch (...) {
          // A packet that could not be handled is dropped; the stream goes on.
        }
      }
      return !sender_.Stopped();
    };
    while (!sender_.Stopped()) {
      std::uint32_t received = 0;
      const int result = api_.usbmuxd_recv_timeout(socket_, readBuffer.data(), kReadSize, &received, kReadTimeoutMs);
      arrival = platform::MonotonicClock::now();
      if (result == -ETIMEDOUT) continue;
      if (result < 0) break;
      if (received == 0) continue;
      if (received > kReadSize) received = kReadSize;
      if (!reader.Take(readBuffer.data(), received, deliver)) sender_.Stop();
    }
  } catch (...) {
    // Out of memory: the connection ends like a broken stream.
  }
  // The sender uses the same socket, so it must have finished before the disconnect.
  sender_.StopAndJoin();
  api_.usbmuxd_disconnect(socket_);
}
