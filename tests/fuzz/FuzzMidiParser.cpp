// The port parser on arbitrary bytes cut into chunks of arbitrary sizes: the
// first byte says how many of the next bytes give chunk sizes (used in
// turn). The events must be those of a plain reference parser below, and the
// same however the stream is chunked.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "midi/MidiPortLink.h"
#include "support/FakeBus.h"

namespace {

std::string* seen = nullptr;

std::string ShortText(std::uint32_t message) { return "M" + std::to_string(message) + "\n"; }
std::string SysexText(const std::string& bytes) { return "S" + bytes + "\n"; }

// Records each event; no queue bound, so long inputs are compared whole.
void Record(const MidiEvent& event) {
  if (event.isSysex &&
      (event.sysex.size() > kMaxSysexBytes || event.sysex.front() != '\xF0' || event.sysex.back() != '\xF7')) {
    std::abort();
  }
  *seen += event.isSysex ? SysexText(event.sysex) : ShortText(event.message);
}

// Chunk sizes in turn; an empty list parses everything at once.
std::string Parse(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& sizes) {
  static BusFunctions bus = fakebus::Table();
  MidiPortLink link(bus, {&Record});
  std::string events;
  seen = &events;
  for (std::size_t at = 0, turn = 0; at < size; ++turn) {
    const std::size_t chunk = sizes.empty() ? size : sizes[turn % sizes.size()];
    const std::size_t count = std::min(chunk, size - at);
    OnPortData(0, data + at, static_cast<std::int32_t>(count), &link);
    // However long a message runs, the parser holds no more than it could post.
    if (link.parser.SysexBytesHeld() > kMaxSysexBytes) std::abort();
    at += count;
  }
  seen = nullptr;
  return events;
}

// The rules of the byte stream written out one step at a time, with nothing
// taken from the parser under test: its own length table, plain vectors.
class ReferenceParser {
 public:
  std::string Run(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) Feed(data[i]);
    return events_;
  }

 private:
  static std::size_t Length(std::uint8_t status) {
    switch (status >> 4) {
      case 0xC:
      case 0xD:
        return 2;
      case 0xF:
        break;
      default:
        return 3;
    }
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    return 1;  // F4, F5, F6 and the real-time bytes
  }

  void Feed(std::uint8_t b) {
    // Real-time: posted at once, nothing else changes.
    if (b >= 0xF8) {
      events_ += ShortText(b);
      return;
    }
    if (inSysex_) {
      if (b < 0x80) {
        if (sysex_.size() < kMaxSysexBytes) {
          sysex_.push_back(static_cast<char>(b));
        } else {
          overflow_ = true;
        }
        return;
      }
      const bool end = b == 0xF7;
      if (end && !overflow_ && sysex_.size() < kMaxSysexBytes) events_ += SysexText(sysex_ + '\xF7');
      inSysex_ = false;
      overflow_ = false;
      sysex_.clear();
      if (end) return;
      // Any other status cuts the message short and is taken as below.
    }
    if (b == 0xF0) {
      inSysex_ = true;
      sysex_ = "\xF0";
      pending_.clear();
      running_ = 0;
      return;
    }
    if (b == 0xF7) {
      pending_.clear();
      running_ = 0;
      return;
    }
    if (b >= 0x80) {
      pending_ = {b};
      expected_ = Length(b);
      running_ = b < 0xF0 ? b : 0;
    } else {
      if (pending_.empty()) {
        if (running_ == 0) return;
        pending_ = {running_};
        expected_ = Length(running_);
      }
      pending_.push_back(b);
    }
    if (pending_.size() == expected_) {
      std::uint32_t message = 0;
      for (std::size_t i = 0; i < pending_.size(); ++i) message |= std::uint32_t{pending_[i]} << (8 * i);
      events_ += ShortText(message);
      pending_.clear();
    }
  }

  std::vector<std::uint8_t> pending_;
  std::size_t expected_ = 0;
  std::uint8_t running_ = 0;
  bool inSysex_ = false;
  bool overflow_ = false;
  std::string sysex_;
  std::string events_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i <= count; ++i) sizes.push_back(1 + data[i] % 64);
  if (sizes.empty()) sizes.push_back(1);
  const std::uint8_t* stream = data + 1 + count;
  const std::size_t length = size - 1 - count;
  const std::string whole = Parse(stream, length, {});
  if (whole != ReferenceParser().Run(stream, length)) std::abort();
  if (whole != Parse(stream, length, sizes)) std::abort();
  return 0;
}
