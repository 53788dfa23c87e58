#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OscPackets.h"
#include "ServiceUnderTest.h"

namespace {

using namespace std::string_literals;

struct HostileCase {
  const char* name;
  Bytes packet;
  // Messages the packet still carries before its fault, as "/midi" values.
  std::vector<std::uint32_t> handledBefore;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes MidiMessageBytes(std::uint32_t value) { return Raw().Str("/midi").Str(",m").Int(value); }

const HostileCase kCases[] = {
    {"size_not_multiple_of_four", Raw().Chars("/midi\0\0"s), {}},
    {"address_unterminated", Raw().Chars("/mid"), {}},
    {"address_unterminated_long", Raw().Chars("/midi/abc/defghij"), {}},
    {"type_tags_unterminated", Raw().Str("/midi").Chars(",mmm"), {}},
    {"type_tags_missing_comma_then_garbage", Raw().Str("/midi").Chars("xxxx"), {}},
    {"unknown_type_tag", Raw().Str("/midi").Str(",X").Int(1), {}},
    {"midi_argument_missing", Raw().Str("/midi").Str(",m"), {}},
    {"int_argument_truncated", Raw().Str("/key").Str(",si").Str("ESC"), {}},
    {"string_argument_unterminated", Raw().Str("/sysex").Str(",s").Chars("F07E"), {}},
    {"string_argument_runs_off_the_end", Raw().Str("/sysex").Str(",s").Chars("F07E7F0601F7"), {}},
    {"blob_size_beyond_end", Raw().Str("/midi").Str(",b").Int(64).Int(0), {}},
    {"blob_size_negative", Raw().Str("/midi").Str(",b").Int(-4).Int(0), {}},
    {"blob_size_huge", Raw().Str("/midi").Str(",b").Int(0x7FFFFFFF).Int(0), {}},
    // The OSC library would go on past a blob that runs off the end and read
    // the next argument out of bounds.
    {"blob_beyond_end_then_more_blobs", Raw().Str("/key").Str(",bbbbbbbbbbbbbbbb").Int(0x7FFFFFF0).Int(0), {}},
    {"blob_size_wraps_then_string", Raw().Str("/key").Str(",bs").Int(-1).Str("ESC"), {}},
    // Padding that is not zero would make the library see another string end.
    {"type_tag_padding_not_zero", Raw().Str("/key").Chars(",sbb\0\0\xff\xde"s).Str("wb").Int(1).Int(0).Int(0), {}},
    {"address_padding_not_zero", Raw().Chars("/midi\0\x01\0"s).Str(",m").Int(0x00403C90), {}},
    {"many_type_tags_no_arguments", Raw().Str("/midi").Str(",iiiiiiiiiiiiiiiiiiiiiii"), {}},
    {"bundle_header_wrong", Raw().Str("#bundlX").Int(0).Int(1).Element(MidiMessageBytes(1)), {}},
    {"bundle_without_time_tag", Raw().Str("#bundle"), {}},
    {"bundle_truncated_time_tag", Raw().Str("#bundle").Int(0), {}},
    {"bundle_element_size_beyond_end", Raw().BundleHeader().Int(400).Append(MidiMessageBytes(1)), {}},
    {"bundle_element_size_negative", Raw().BundleHeader().Int(-16).Append(MidiMessageBytes(1)), {}},
    // The OSC library would step in place for ever on this one.
    {"bundle_element_size_minus_four", Raw().BundleHeader().Int(-4).Append(MidiMessageBytes(1)), {}},
    {"bundle_element_size_not_multiple_of_four", Raw().BundleHeader().Int(14).Append(MidiMessageBytes(1)), {}},
    {"bundle_element_size_missing", Raw().BundleHeader().Element(MidiMessageBytes(1)).Chars("\0\0"s), {}},
    // The outermost bundle's framing is checked before any element is handled.
    {"bad_second_element_size_drops_whole_bundle",
     Raw().BundleHeader().Element(MidiMessageBytes(1)).Int(64).Append(MidiMessageBytes(2)),
     {}},
    {"zero_size_element_after_good_one",
     Raw().BundleHeader().Element(MidiMessageBytes(1)).Int(0).Element(MidiMessageBytes(2)),
     {1}},
    {"malformed_message_after_good_one",
     Raw().BundleHeader().Element(MidiMessageBytes(1)).Element(Raw().Chars("/mid")).Element(MidiMessageBytes(3)),
     {1}},
    {"nested_bundle_with_bad_element_size",
     Raw()
         .BundleHeader()
         .Element(MidiMessageBytes(1))
         .Element(Raw().BundleHeader().Int(100).Append(MidiMessageBytes(2)))
         .Element(MidiMessageBytes(3)),
     {1}},
    {"nested_bundle_with_element_size_minus_four",
     Raw()
         .BundleHeader()
         .Element(MidiMessageBytes(1))
         .Element(Raw().BundleHeader().Int(-4).Append(MidiMessageBytes(2)))
         .Element(MidiMessageBytes(3)),
     {1}},
    {"address_starting_with_hash", Raw().Str("#midi").Str(",m").Int(1), {}},
};

class HostileInput : public testing::TestWithParam<HostileCase> {};

// Each malformed packet is dropped at its fault and the service goes on.
TEST_P(HostileInput, DroppedAndServiceGoesOn) {
  const HostileCase& c = GetParam();
  ServiceUnderTest service;
  service.manager->ProcessPacket(c.packet.data(), static_cast<int>(c.packet.size()), Usb());
  const Bytes after = MidiMessageBytes(0x424242);
  service.manager->ProcessPacket(after.data(), static_cast<int>(after.size()), Usb());

  std::vector<std::uint32_t> expected = c.handledBefore;
  expected.push_back(0x424242);
  std::vector<std::uint32_t> values;
  for (const auto& event : service.midi.Drain()) values.push_back(event.message);
  EXPECT_EQ(values, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Every prefix and every single-byte corruption of a packet that uses each
// element kind: nothing may read outside the packet (checked under ASan).
TEST(HostileInputSweep, TruncationsAndCorruptionsNeverCrash) {
  const Bytes packet = Osc([&](osc::OutboundPacketStream& p) {
    p << osc::BeginBundleImmediate << osc::BeginMessage("/midi") << osc::MidiMessage(0x00403C90) << osc::EndMessage
      << osc::BeginMessage("/sysex") << "F07E7F0601F7" << osc::EndMessage << osc::BeginMessage("/x")
      << osc::Blob("abcdef", 6) << 1.5f << true << osc::Symbol("s") << osc::EndMessage << osc::BeginBundleImmediate
      << osc::BeginMessage("/key") << "ESC" << 1 << osc::EndMessage << osc::EndBundle << osc::EndBundle;
  });
  ServiceUnderTest service;
  auto feed = [&](const Bytes& bytes) {
    // A copy of exactly the packet's size, so ASan sees any read past it.
    std::vector<char> exact(bytes.begin(), bytes.end());
    service.manager->ProcessPacket(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()), Usb());
  };
  for (std::size_t length = 0; length <= packet.size(); ++length) {
    feed(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  const char corruptions[] = {'\0', '\x7F', '\x80', '\xFF', '#', ',', 'b', 's'};
  for (std::size_t at = 0; at < packet.size(); ++at) {
    for (char value : corruptions) {
      Bytes corrupted = packet;
      corrupted[at] = value;
      feed(corrupted);
    }
    service.midi.Drain();
  }
  // Still serving.
  const Bytes after = MidiMessageBytes(7);
  service.manager->ProcessPacket(after.data(), static_cast<int>(after.size()), Usb());
  const auto events = service.midi.Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, 7u);
}

}  // namespace
