// The usbmuxd client for Windows: each request is a 16-byte header and an
// XML plist (UsbMuxdReply.h); the reply echoes the tag. After a successful
// "Connect" the same socket is the raw stream to the device.
#include "UsbMuxdReply.h"
#include "usbmuxd.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using usbmux::PlistNode;

// A usbmuxd that accepts but never answers must not hold the caller for ever.
constexpr int kReplyTimeoutMs = 5000;
// The port follows the last colon, since SplitAddress cuts there; the text needs a host and a port
// or no connection is tried.
constexpr char kDefaultAddress[] = "127.0.0.1:27015";

// Owns one SOCKET and closes it when it goes out of scope, so the early returns below leak
// nothing. INVALID_SOCKET means that nothing is owned. Copying is off because two owners would
// close the same socket twice.
class Socket {
 public:
  explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  // Gives up ownership: the destructor then closes nothing, and the caller must close the returned
  // socket.
  SOCKET release() {
    const SOCKET socket = socket_;
    socket_ = INVALID_SOCKET;
    return socket;
  }

 private:
  SOCKET socket_;
};

// Gives a positive errno, which callers negate. Several ways of losing a connection become
// ECONNRESET, and a code not listed becomes EIO.
int ErrnoFromWinsock(int error) {
  switch (error) {
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    // usbmuxd_send relies on this case for the -EAGAIN its header promises.
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAENOBUFS:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The static is set once, even with several threads calling. A failed start is remembered too and
// not tried again.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// USBMUXD_SOCKET_ADDRESS names the service as "host:port", as libusbmuxd reads it.
bool SplitAddress(std::string& host, std::string& port) {
  // An empty variable counts as unset.
  const char* setting = std::getenv("USBMUXD_SOCKET_ADDRESS");
  const std::string address = (setting != nullptr && *setting != '\0') ? setting : kDefaultAddress;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // "UNIX:/some/path" names a Unix domain socket, which the TCP connection below cannot reach.
  return host != "UNIX";
}

// Gives a connected, still blocking socket that the caller must own, or INVALID_SOCKET whatever
// step failed; the callers turn that into -ECONNREFUSED.
SOCKET ConnectToService() {
  std::string host, port;
  if (!StartWinsock() || !SplitAddress(host, port)) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return INVALID_SOCKET;
  SOCKET result = INVALID_SOCKET;
  // Tries the addresses in turn and stops at the first that connects; a candidate that fails is
  // closed at the end of its round.
  for (addrinfo* entry = found; entry != nullptr && result == INVALID_SOCKET; entry = entry->ai_next) {
    Socket candidate(socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (candidate.get() == INVALID_SOCKET) continue;
    if (connect(candidate.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
      // Sends small writes at once instead of gathering them. The setting stays with the socket
      // when it becomes the stream to the device.
      const BOOL noDelay = TRUE;
      setsockopt(candidate.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
      // Without the release, the candidate's destructor would close the socket about to be
      // returned.
      result = candidate.release();
    }
  }
  freeaddrinfo(found);
  return result;
}

// 1 readable, 0 timed out, negative errno on error.
int WaitReadable(SOCKET socket, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  // Splits milliseconds into seconds and microseconds: 1250 becomes 1 s and 250000 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument, so 0 will do.
  const int ready = select(0, &readable, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR) return -ErrnoFromWinsock(WSAGetLastError());
  return ready;
}

// send may take only part of the data, so this goes on from where it stopped. It needs a blocking
// socket, because a send that would block counts as failure here.
bool SendAll(SOCKET socket, const char* data, std::size_t size) {
  while (size > 0) {
    const int sent = send(socket, data, static_cast<int>(size), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Each wait gets only the time left until the shared deadline, so a service that trickles bytes
// cannot stretch it. False on timeout, error or end of stream; `data` may then be partly filled.
bool ReceiveAll(SOCKET socket, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitReadable(socket, static_cast<int>(left.count())) <= 0) return false;
    const int received = recv(socket, data, static_cast<int>(size), 0);
    if (received <= 0) return false;
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return true;
}

// An empty encoding means that the request could not be written, and nothing is sent.
bool SendRequest(SOCKET socket, plist_t request, std::uint32_t tag) {
  const std::vector<char> message = usbmux::EncodeRequest(request, tag);
  return !message.empty() && SendAll(socket, message.data(), message.size());
}

bool ReceiveReply(SOCKET socket, std::uint32_t tag, PlistNode& reply) {
  // One deadline covers the whole call, including messages skipped because their tag differs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  return usbmux::ReceiveReply([&](char* data, std::size_t size) { return ReceiveAll(socket, data, size, deadline); },
                              tag, reply);
}

std::uint32_t NextTag() {
  static std::mutex mutex;
  static std::uint32_t tag = 0;
  std::lock_guard lock(mutex);
  // Tag 0 belongs to events, so the counter goes from its highest value to 1.
  if (++tag == 0) tag = 1;
  return tag;
}

}  // namespace

// Each query opens its own connection, which closes on return. A service that is missing, answers
// late or breaks off gives the same -ECONNREFUSED; a reply without a device list gives -EBADMSG.
extern "C" int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list) {
  if (device_list == nullptr) return -EINVAL;
  *device_list = nullptr;
  Socket service(ConnectToService());
  if (service.get() == INVALID_SOCKET) return -ECONNREFUSED;
  const std::uint32_t tag = NextTag();
  PlistNode request(usbmux::NewRequest("ListDevices"));
  PlistNode reply;
  if (!SendRequest(service.get(), request.get(), tag) || !ReceiveReply(service.get(), tag, reply)) {
    return -ECONNREFUSED;
  }
  std::vector<usbmuxd_device_info_t> devices;
  if (!usbmux::ReadDeviceList(reply.get(), devices)) return -EBADMSG;
  // The extra zeroed entry is the terminator with handle 0. With no devices the caller still gets
  // a list holding just that entry, not null.
  auto* result = static_cast<usbmuxd_device_info_t*>(std::calloc(devices.size() + 1, sizeof(usbmuxd_device_info_t)));
  if (result == nullptr) return -ENOMEM;
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!devices.empty()) std::memcpy(result, devices.data(), devices.size() * sizeof(usbmuxd_device_info_t));
  *device_list = result;
  return static_cast<int>(devices.size());
}

extern "C" int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list) {
  if (device_list != nullptr) {
    // Matches the calloc in usbmuxd_get_device_list; a null list is fine, since free ignores null.
    std::free(*device_list);
    *device_list = nullptr;
  }
  return 0;
}

extern "C" int usbmuxd_connect(const uint32_t handle, const unsigned short tcp_port) {
  Socket service(ConnectToService());
  if (service.get() == INVALID_SOCKET) return -ECONNREFUSED;
  const std::uint32_t tag = NextTag();
  PlistNode request(usbmux::NewRequest("Connect"));
  plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(handle));
  // The protocol wants the port in network byte order inside the integer: 7000 (0x1B58) is sent as
  // 22555 (0x581B).
  plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(htons(tcp_port)));
  PlistNode reply;
  if (!SendRequest(service.get(), request.get(), tag) || !ReceiveReply(service.get(), tag, reply)) {
    return -ECONNREFUSED;
  }
  const int result = usbmux::ConnectResult(reply.get());
  // On a refusal `service` closes the connection, so the caller has nothing to disconnect.
  if (result != 0) return result;
  // Non-blocking, as libusbmuxd leaves its streams: a device that stops
  // reading makes a send answer -EAGAIN instead of holding the sender for ever.
  u_long nonBlocking = 1;
  // Comes after the exchange, because SendAll would take a full send buffer for a failure.
  if (ioctlsocket(service.get(), FIONBIO, &nonBlocking) != 0) return -EBADF;
  // A SOCKET fits in an int on every Windows so far; libusbmuxd relies on it too.
  return static_cast<int>(service.release());
}

// `sfd` comes from usbmuxd_connect and must not be used afterwards, as the system may give the
// same number to a new socket.
extern "C" int usbmuxd_disconnect(int sfd) {
  if (sfd < 0) return -EINVAL;
  closesocket(static_cast<SOCKET>(sfd));
  return 0;
}

extern "C" int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes) {
  // Cleared before the checks, so the count reads 0 on each error path.
  if (sent_bytes != nullptr) *sent_bytes = 0;
  if (sfd < 0 || data == nullptr || sent_bytes == nullptr) return -EINVAL;
  // send takes an int length, hence the cap. It may also accept less than `len`; the caller must
  // send the rest, going by *sent_bytes.
  const int sent = send(static_cast<SOCKET>(sfd), data, static_cast<int>(std::min<uint32_t>(len, INT_MAX)), 0);
  if (sent == SOCKET_ERROR) return -ErrnoFromWinsock(WSAGetLastError());
  *sent_bytes = static_cast<uint32_t>(sent);
  return 0;
}

extern "C" int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes, unsigned int timeout) {
  if (recv_bytes != nullptr) *recv_bytes = 0;
  if (sfd < 0 || data == nullptr || recv_bytes == nullptr) return -EINVAL;
  const SOCKET socket = static_cast<SOCKET>(sfd);
  // Waits first because the stream is non-blocking: a bare recv would return at once instead of
  // honouring `timeout`.
  const int ready = WaitReadable(socket, static_cast<int>(std::min<unsigned int>(timeout, INT_MAX)));
  // Already a negative errno from WaitReadable, so it is passed on unchanged.
  if (ready < 0) return ready;
  if (ready == 0) return -ETIMEDOUT;
  const int received = recv(socket, data, static_cast<int>(std::min<uint32_t>(len, INT_MAX)), 0);
  // An orderly close by the device is an end of stream, not an empty read.
  if (received == 0) return -ECONNRESET;
  if (received == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    // Readable yet nothing to take is a quiet stream, not an ended one.
    return error == WSAEWOULDBLOCK ? -ETIMEDOUT : -ErrnoFromWinsock(error);
  }
  *recv_bytes = static_cast<uint32_t>(received);
  return 0;
}
