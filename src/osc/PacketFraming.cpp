/*
 * Walks the raw bytes of a packet by OSC's size rules and throws at the first part that does not
 * fit. A running offset moves past each part and is compared with the packet size before the next
 * one is read. Offsets are 64-bit, so adding a 32-bit size from the packet cannot overflow. The
 * bundle check does not look inside its elements.
 */
#include "osc/PacketFraming.h"

#include <osc/OscReceivedElements.h>

#include <cstring>

namespace {

// Big-endian, as OSC sends it; read byte by byte so that `at` needs no alignment. The caller makes
// sure that four bytes are there.
std::int32_t ReadInt32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                                   std::uint32_t{b[3]});
}

std::int64_t RoundUp4(std::int64_t n) { return (n + 3) & ~std::int64_t{3}; }

// Offset just past the zero-terminated string at `at` and its padding, or -1.
// The padding must be zeros: the library finds a string's end by looking at
// every fourth byte only, so other padding would shift what it reads next.
std::int64_t PastString(const char* data, std::int64_t at, std::int64_t size) {
  const void* end = at < size ? std::memchr(data + at, '\0', static_cast<std::size_t>(size - at)) : nullptr;
  if (end == nullptr) return -1;
  const std::int64_t terminator = static_cast<const char*>(end) - data;
  // A terminator at 4 gives 8, with three padding bytes to check; one at 3 gives 4, with none.
  const std::int64_t next = RoundUp4(terminator + 1);
  if (next > size) return -1;
  for (std::int64_t i = terminator + 1; i < next; ++i) {
    if (data[i] != '\0') return -1;
  }
  return next;
}

}  // namespace

void RequireWellFramedBundle(const char* data, std::int64_t size) {
  constexpr std::int64_t kHeaderBytes = 16;  // "#bundle\0" and the time tag
  if (size < kHeaderBytes || size % 4 != 0) throw osc::MalformedBundleException("bad bundle size");
  for (std::int64_t at = kHeaderBytes; at < size;) {
    if (at + 4 > size) throw osc::MalformedBundleException("bundle element size missing");
    const std::int32_t elementSize = ReadInt32(data + at);
    // Zero passes here, since the walk still moves on by the four size bytes.
    if (elementSize < 0 || elementSize % 4 != 0 || at + 4 + elementSize > size) {
      throw osc::MalformedBundleException("bad bundle element size");
    }
    at += 4 + std::int64_t{elementSize};
  }
}

void RequireWellFramedMessage(const char* data, std::int64_t size) {
  if (size <= 0 || size % 4 != 0) throw osc::MalformedMessageException("bad message size");
  std::int64_t at = PastString(data, 0, size);
  if (at < 0) throw osc::MalformedMessageException("unterminated address");
  if (at == size) return;  // no type tags: the library reads no arguments
  if (data[at] != ',') throw osc::MalformedMessageException("bad type tags");
  const std::int64_t tags = at + 1;
  at = PastString(data, at, size);
  if (at < 0) throw osc::MalformedMessageException("unterminated type tags");
  // The terminator was found above, so this loop ends inside the packet; `at` now stands at the
  // first argument.
  for (const char* tag = data + tags; *tag != '\0'; ++tag) {
    switch (*tag) {
      case 'i':
      case 'f':
      case 'c':
      case 'r':
      case 'm':
        at += 4;
        break;
      case 'h':
      case 't':
      case 'd':
        at += 8;
        break;
      case 'T':
      case 'F':
      case 'N':
      case 'I':
      case '[':
      case ']':
        break;
      case 's':
      case 'S':
        at = PastString(data, at, size);
        if (at < 0) throw osc::MalformedMessageException("unterminated string argument");
        break;
      case 'b':
        if (at + 4 > size) throw osc::MalformedMessageException("blob size missing");
        // Read as unsigned, a size of -1 becomes 4294967295 and rounds up to 4294967296, so it
        // fails the check below instead of moving `at` backwards.
        at += 4 + RoundUp4(static_cast<std::uint32_t>(ReadInt32(data + at)));
        break;
      default:
        throw osc::MalformedMessageException("unknown type tag");
    }
    if (at > size) throw osc::MalformedMessageException("arguments exceed message size");
  }
}
