#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osc/MidiPacket.h"

namespace {

using namespace std::string_literals;

// A record's fields: records themselves are move-only, and a table is copied.
struct EventFields {
  std::uint32_t message;
  bool isSysex;
  std::string sysex;
};

struct PacketCase {
  const char* name;
  EventFields event;
  std::string bytes;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

EventFields ShortEvent(std::uint32_t message) { return {message, false, ""}; }
EventFields SysexEvent(const std::string& bytes) { return {0, true, bytes}; }
MidiEvent Made(const EventFields& f) { return MidiEvent{f.message, f.isSysex, f.sysex, {}, {}}; }

// The s suffix is needed because a plain literal would be cut at its first zero byte. The message
// is written highest byte first: 0x00403C90 becomes 00 40 3C 90.
const PacketCase kCases[] = {
    {"note_on_status_byte_last", ShortEvent(0x00403C90), "/midi\0\0\0,m\0\0\x00\x40\x3C\x90"s},
    {"one_byte_message", ShortEvent(0xF8), "/midi\0\0\0,m\0\0\0\0\0\xF8"s},
    {"identity_request", SysexEvent("\xF0\x7E\x7F\x06\x01\xF7"s), "/sysex\0\0,s\0\0F07E7F0601F7\0\0\0\0"s},
    // Upper-case digits, leading zeros kept.
    {"leading_zero_and_upper_case", SysexEvent("\xF0\x0A\x07\xAB\xF7"s), "/sysex\0\0,s\0\0F00A07ABF7\0\0"s},
    {"text_length_multiple_of_four_gets_a_full_pad", SysexEvent("\xF0\xF7"s), "/sysex\0\0,s\0\0F0F7\0\0\0\0"s},
};

class Packet : public testing::TestWithParam<PacketCase> {};

TEST_P(Packet, ExactBytes) {
  std::vector<char> buffer;
  const std::size_t size = BuildMidiPacket(Made(GetParam().event), buffer);
  EXPECT_EQ(std::string(buffer.data(), size), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, Packet, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

TEST(Packet, LargestSysexFromThePortFitsOneDatagram) {
  std::string bytes(32000, '\x55');
  bytes.front() = '\xF0';
  bytes.back() = '\xF7';
  std::vector<char> buffer;
  // The address takes 8 bytes and the tags 4. The 32000 bytes become 64000 digits, and terminator
  // and padding make that 64004, so 64016 in all, below the 65507 bytes a UDP datagram over IPv4
  // can carry.
  EXPECT_EQ(BuildMidiPacket(Made(SysexEvent(bytes)), buffer), 64016u);
}

}  // namespace
