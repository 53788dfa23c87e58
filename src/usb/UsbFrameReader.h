#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Cuts a USB stream into packets: each frame is a little-endian signed
// 32-bit length and that many packet bytes.
class UsbFrameReader {
 public:
  // A longer frame is refused: no real packet comes near it, and it keeps a
  // broken or hostile device from making the bridge allocate up to 2 GiB.
  static constexpr std::int32_t kMaxFrameLength = 1'048'576;

  UsbFrameReader() { buffer_.reserve(4096); }

  // Appends `size` bytes, then hands every complete frame at the front to
  // `deliver(packet, length)`, which returns false to stop taking frames.
  // Returns false when a frame length is 0, negative or over the bound:
  // the stream is then broken and nothing more should be read from it.
  template <typename Deliver>
  bool Take(const char* data, std::size_t size, Deliver&& deliver) {
    buffer_.insert(buffer_.end(), data, data + size);
    std::size_t offset = 0;
    bool intact = true;
    for (;;) {
      const std::size_t available = buffer_.size() - offset;
      // The length is not looked at before 8 bytes are there.
      if (available < 8) break;
      const std::int32_t length = ReadLength(buffer_.data() + offset);
      if (length <= 0 || length > kMaxFrameLength) {
        intact = false;
        break;
      }
      const std::size_t frameSize = static_cast<std::size_t>(length) + 4;
      if (available < frameSize) break;
      const bool goOn = deliver(buffer_.data() + offset + 4, length);
      offset += frameSize;
      if (!goOn) break;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return intact;
  }

  std::size_t Buffered() const { return buffer_.size(); }

 private:
  static std::int32_t ReadLength(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int32_t>(value);
  }

  std::vector<char> buffer_;
};
