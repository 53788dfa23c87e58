// The USB frame reader on whatever a device might send, cut into reads of
// arbitrary sizes: the first byte says how many of the next bytes give read
// sizes (used in turn, 255 standing for the worker's 4096), and the packets
// and the verdict must be the same as when the stream arrives whole. The reader must never hold more than one frame of
// the largest accepted size and one read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "usb/UsbFrameReader.h"

namespace {

constexpr std::size_t kReadSize = 4096;

// Read sizes in turn; an empty list reads everything at once.
std::string Read(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& sizes) {
  UsbFrameReader reader;
  std::string seen;
  const auto deliver = [&](const char* packet, std::int32_t length) {
    if (length < 1 || length > UsbFrameReader::kMaxFrameLength) std::abort();
    seen += std::to_string(length) + ':' + std::string(packet, static_cast<std::size_t>(length)) + '\n';
    return true;
  };
  for (std::size_t at = 0, turn = 0; at < size; ++turn) {
    const std::size_t chunk = sizes.empty() ? size : sizes[turn % sizes.size()];
    const std::size_t count = std::min(chunk, size - at);
    if (!reader.Take(reinterpret_cast<const char*>(data + at), count, deliver)) return seen + "broken";
    if (reader.Buffered() > static_cast<std::size_t>(UsbFrameReader::kMaxFrameLength) + 4 + kReadSize) std::abort();
    at += count;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i <= count; ++i) sizes.push_back(data[i] == 255 ? kReadSize : 1 + data[i] % 64);
  if (sizes.empty()) sizes.push_back(1);
  const std::uint8_t* stream = data + 1 + count;
  const std::size_t length = size - 1 - count;
  if (Read(stream, length, {}) != Read(stream, length, sizes)) std::abort();
  return 0;
}
