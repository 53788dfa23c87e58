// A stand-in for the virtual MIDI bus library of a Windows machine. The bus
// itself lives in a test probe on the Linux side (bmidi_probe.py), reached
// over TCP at the address in QUORVANE_BMIDI_PROBE ("127.0.0.1:port"): each
// control call is one request line and one reply line, fields separated by
// tabs, on a connection of its own. A successful "connect" keeps its
// connection, which then carries frames both ways: a 4-byte little-endian
// length and the bytes. A thread of this library reads the frames the probe
// plays into the port and hands them to the receive callback. Like another
// maker's bus library it has the seven functions only, and it writes every
// Send as a frame, an empty one included, as such a library might.
#include "bmidilib2.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kMaxFrame = 1 << 20;

class Socket {
 public:
  explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

bool SendAll(SOCKET socket, const char* data, std::size_t size) {
  while (size > 0) {
    const int sent = send(socket, data, static_cast<int>(size), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReceiveAll(SOCKET socket, char* data, std::size_t size) {
  while (size > 0) {
    const int received = recv(socket, data, static_cast<int>(size), 0);
    if (received <= 0) return false;
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return true;
}

SOCKET ConnectToProbe() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  const char* address = std::getenv("QUORVANE_BMIDI_PROBE");
  if (!started || address == nullptr) return INVALID_SOCKET;
  const std::string text(address);
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return INVALID_SOCKET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(static_cast<u_short>(std::atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &probe.sin_addr) != 1) return INVALID_SOCKET;
  SOCKET result = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (result == INVALID_SOCKET) return result;
  if (connect(result, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
    closesocket(result);
    return INVALID_SOCKET;
  }
  const BOOL noDelay = TRUE;
  setsockopt(result, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return result;
}

// One request line out, one reply line back, split at tabs; empty when the
// probe cannot be reached.
std::vector<std::string> Ask(SOCKET socket, const std::vector<std::string>& request) {
  std::string line;
  for (const auto& field : request) line += (line.empty() ? "" : "\t") + field;
  line += '\n';
  if (!SendAll(socket, line.data(), line.size())) return {};
  std::string reply;
  char c = 0;
  while (ReceiveAll(socket, &c, 1) && c != '\n') reply += c;
  if (c != '\n') return {};
  std::vector<std::string> fields(1);
  for (char ch : reply) {
    if (ch == '\t') {
      fields.emplace_back();
    } else {
      fields.back() += ch;
    }
  }
  return fields;
}

std::vector<std::string> Ask(const std::vector<std::string>& request) {
  Socket probe(ConnectToProbe());
  if (probe.get() == INVALID_SOCKET) return {};
  return Ask(probe.get(), request);
}

std::int32_t Number(const std::vector<std::string>& reply, std::size_t field, std::int32_t otherwise) {
  if (reply.size() <= field || reply[field].empty()) return otherwise;
  return static_cast<std::int32_t>(std::strtol(reply[field].c_str(), nullptr, 10));
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

struct Connection {
  SOCKET socket = INVALID_SOCKET;
  std::mutex sending;
};

// Handles are positions in this table plus one; connections live as long as the process.
std::mutex gConnectionsMutex;
std::vector<std::unique_ptr<Connection>> gConnections;

Connection* Find(std::uint64_t handle) {
  std::lock_guard lock(gConnectionsMutex);
  if (handle == 0 || handle > gConnections.size()) return nullptr;
  return gConnections[handle - 1].get();
}

void ReceiveLoop(SOCKET socket, std::uint64_t handle, BMIDI_ReceiveCallback callback, void* user) {
  std::vector<char> frame;
  for (;;) {
    char header[4];
    if (!ReceiveAll(socket, header, sizeof header)) return;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    if (length > kMaxFrame) return;
    frame.resize(length);
    if (!ReceiveAll(socket, frame.data(), length)) return;
    if (callback != nullptr && length > 0) {
      callback(handle, reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<std::int32_t>(length), user);
    }
  }
}

}  // namespace

extern "C" {

BMIDI_API int32_t BMIDI_IsBusInstalled(void) { return Number(Ask({"installed"}), 0, 0); }

BMIDI_API int32_t BMIDI_GetVersion(void) { return Number(Ask({"version"}), 0, 0); }

BMIDI_API int32_t BMIDI_GetPortIndexByName(const char* portId, const char* displayName) {
  return Number(Ask({"index", Text(portId), Text(displayName)}), 0, -1);
}

BMIDI_API int32_t BMIDI_AddPort(const char* portId, const char* displayName, const char* description, int32_t* index) {
  const auto reply = Ask({"add", Text(portId), Text(displayName), Text(description)});
  const std::int32_t result = Number(reply, 0, BMIDI_FAILED);
  if (result == BMIDI_OK && index != nullptr) *index = Number(reply, 1, -1);
  return result;
}

BMIDI_API int32_t BMIDI_RemovePort(const char* portId, int32_t index) {
  return Number(Ask({"remove", Text(portId), std::to_string(index)}), 0, BMIDI_FAILED);
}

BMIDI_API int32_t BMIDI_Connect(const char* portId, int32_t index, int32_t mode, BMIDI_ReceiveCallback callback,
                                void* user, uint64_t* connection) {
  SOCKET socket = ConnectToProbe();
  if (socket == INVALID_SOCKET) return BMIDI_NO_SERVER;
  const auto reply = Ask(socket, {"connect", Text(portId), std::to_string(index), std::to_string(mode)});
  const std::int32_t result = Number(reply, 0, BMIDI_FAILED);
  if (result != BMIDI_OK) {
    closesocket(socket);
    return result;
  }
  std::uint64_t handle = 0;
  {
    std::lock_guard lock(gConnectionsMutex);
    auto record = std::make_unique<Connection>();
    record->socket = socket;
    gConnections.push_back(std::move(record));
    handle = gConnections.size();
  }
  if (connection != nullptr) *connection = handle;
  // Started only after the handle is stored: the bridge may read it in the callback.
  std::thread(ReceiveLoop, socket, handle, callback, user).detach();
  return BMIDI_OK;
}

BMIDI_API int32_t BMIDI_Send(uint64_t connection, const uint8_t* bytes, uint32_t count) {
  Connection* record = Find(connection);
  if (record == nullptr || (bytes == nullptr && count > 0)) return BMIDI_FAILED;
  std::vector<char> frame(4 + count);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  if (count > 0) std::memcpy(frame.data() + 4, bytes, count);
  std::lock_guard lock(record->sending);
  return SendAll(record->socket, frame.data(), frame.size()) ? BMIDI_OK : BMIDI_FAILED;
}

}  // extern "C"
