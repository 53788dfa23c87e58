// The USB frame reader on whatever a device might send: the first byte picks
// a read size, and the packets and the verdict must be the same as when the
// stream arrives whole. The reader must never hold more than one frame of
// the largest accepted size and one read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usb/UsbFrameReader.h"

namespace {

constexpr std::size_t kReadSize = 4096;

std::string Read(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  UsbFrameReader reader;
  std::string seen;
  const auto deliver = [&](const char* packet, std::int32_t length) {
    if (length < 1 || length > UsbFrameReader::kMaxFrameLength) std::abort();
    seen += std::to_string(length) + ':' + std::string(packet, static_cast<std::size_t>(length)) + '\n';
    return true;
  };
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t count = std::min(chunk, size - at);
    if (!reader.Take(reinterpret_cast<const char*>(data + at), count, deliver)) return seen + "broken";
    if (reader.Buffered() > static_cast<std::size_t>(UsbFrameReader::kMaxFrameLength) + 4 + kReadSize) std::abort();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 13;
  if (Read(data + 1, size - 1, size) != Read(data + 1, size - 1, chunk)) std::abort();
  return 0;
}
