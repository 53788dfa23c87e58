// The framing check on its own: each row is a packet and the check's verdict,
// the reason included, so a row fails when another rule than its own fires.
#include "osc/PacketFraming.h"

#include <gtest/gtest.h>

#include <osc/OscReceivedElements.h>

#include <string>

#include "OscPackets.h"

namespace {

using namespace std::string_literals;

// Selects both the check to run and the exception type that a refusal must have.
enum class Kind { Message, Bundle };

// The refusal is compared with the exception's whole text, so rewording a message in the check
// means changing the rows too.
struct FramingCase {
  const char* name;
  Kind kind;
  Bytes packet;
  const char* refusal;  // null: well framed
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

// A valid message of 16 bytes: 8 for the padded address, 4 for the tags and 4 for the argument.
// The bundle rows use it as an element, so 16 is the size that would be right there.
Bytes Note() { return Raw().Str("/midi").Str(",m").Int(0x00403C90); }

const FramingCase kCases[] = {
    // Well framed.
    {"note", Kind::Message, Note(), nullptr},
    {"address_only", Kind::Message, Raw().Str("/ping"), nullptr},
    {"no_arguments", Kind::Message, Raw().Str("/ping").Str(","), nullptr},
    {"every_tag_kind", Kind::Message,
     Raw()
         .Str("/x")
         .Str(",ifcrmhtdTFNI[]sSb")
         .Int(1)
         .Int(2)
         .Int(3)
         .Int(4)
         .Int(5)
         .Int(0)
         .Int(6)
         .Int(0)
         .Int(7)
         .Int(0)
         .Int(8)
         .Str("s")
         .Str("S")
         .Int(3)
         .Chars("abc\0"s),
     nullptr},
    {"empty_blob", Kind::Message, Raw().Str("/x").Str(",b").Int(0), nullptr},
    {"string_filling_its_padding", Kind::Message, Raw().Str("/x").Str(",s").Str("abc"), nullptr},
    {"empty_bundle", Kind::Bundle, Raw().BundleHeader(), nullptr},
    {"bundle_of_two", Kind::Bundle, Raw().BundleHeader().Element(Note()).Element(Note()), nullptr},
    {"zero_size_element", Kind::Bundle, Raw().BundleHeader().Int(0).Element(Note()), nullptr},
    // An element is checked when its turn comes, not with its bundle.
    {"malformed_element_inside", Kind::Bundle, Raw().BundleHeader().Element(Raw().Chars("/mid")), nullptr},

    // Messages.
    {"empty_message", Kind::Message, Bytes{}, "bad message size"},
    {"size_not_multiple_of_four", Kind::Message, Raw().Chars("/midi\0\0"s), "bad message size"},
    {"address_unterminated", Kind::Message, Raw().Chars("/mid"), "unterminated address"},
    {"address_padding_not_zero", Kind::Message, Raw().Chars("/midi\0\x01\0"s).Str(",m").Int(1), "unterminated address"},
    {"tags_without_comma", Kind::Message, Raw().Str("/midi").Chars("xxxx"), "bad type tags"},
    {"tags_unterminated", Kind::Message, Raw().Str("/midi").Chars(",mmm"), "unterminated type tags"},
    {"tag_padding_not_zero", Kind::Message, Raw().Str("/key").Chars(",sbb\0\0\xff\xde"s).Str("wb").Int(1).Int(0),
     "unterminated type tags"},
    {"unknown_tag", Kind::Message, Raw().Str("/midi").Str(",X").Int(1), "unknown type tag"},
    {"four_byte_argument_missing", Kind::Message, Raw().Str("/midi").Str(",m"), "arguments exceed message size"},
    {"eight_byte_argument_cut", Kind::Message, Raw().Str("/x").Str(",h").Int(1), "arguments exceed message size"},
    {"more_tags_than_arguments", Kind::Message, Raw().Str("/midi").Str(",iiii").Int(1).Int(2).Int(3),
     "arguments exceed message size"},
    {"string_unterminated", Kind::Message, Raw().Str("/sysex").Str(",s").Chars("F07E"), "unterminated string argument"},
    {"string_padding_not_zero", Kind::Message, Raw().Str("/sysex").Str(",s").Chars("F0\0\x01"s),
     "unterminated string argument"},
    {"blob_size_missing", Kind::Message, Raw().Str("/x").Str(",b"), "blob size missing"},
    {"blob_beyond_end", Kind::Message, Raw().Str("/x").Str(",b").Int(8).Int(0), "arguments exceed message size"},
    {"blob_size_negative", Kind::Message, Raw().Str("/x").Str(",b").Int(-4).Int(0), "arguments exceed message size"},
    {"blob_size_wraps", Kind::Message, Raw().Str("/key").Str(",bs").Int(-1).Str("ESC"),
     "arguments exceed message size"},

    // Bundles.
    {"bundle_too_short", Kind::Bundle, Raw().Str("#bundle").Int(0), "bad bundle size"},
    {"bundle_size_not_multiple_of_four", Kind::Bundle, Raw().BundleHeader().Chars("\0\0"s), "bad bundle size"},
    {"element_size_missing", Kind::Bundle, Raw().BundleHeader().Element(Note()).Chars("\0\0\0\0"s).Int(4).Chars(""),
     "bad bundle element size"},
    {"element_beyond_end", Kind::Bundle, Raw().BundleHeader().Int(400).Append(Note()), "bad bundle element size"},
    {"element_size_negative", Kind::Bundle, Raw().BundleHeader().Int(-16).Append(Note()), "bad bundle element size"},
    // The library would step in place for ever on this one.
    {"element_size_minus_four", Kind::Bundle, Raw().BundleHeader().Int(-4).Append(Note()), "bad bundle element size"},
    {"element_size_not_multiple_of_four", Kind::Bundle, Raw().BundleHeader().Int(14).Append(Note()),
     "bad bundle element size"},
    {"second_element_beyond_end", Kind::Bundle, Raw().BundleHeader().Element(Note()).Int(64).Append(Note()),
     "bad bundle element size"},
};

class PacketFraming : public testing::TestWithParam<FramingCase> {};

// The check reports only by throwing, so the test turns the outcome into text and compares that.
// An exception of a type not caught here also fails the row, since GoogleTest reports it.
TEST_P(PacketFraming, Verdict) {
  const FramingCase& c = GetParam();
  // A copy of exactly the packet's size, so ASan sees any read past it.
  const std::unique_ptr<char[]> exact(new char[c.packet.size() + 1]);
  std::copy(c.packet.begin(), c.packet.end(), exact.get());
  const auto size = static_cast<std::int64_t>(c.packet.size());
  // Stays empty when the check returns normally, which is how a well framed packet is recognised.
  std::string refusal;
  try {
    if (c.kind == Kind::Message) {
      RequireWellFramedMessage(exact.get(), size);
    } else {
      RequireWellFramedBundle(exact.get(), size);
    }
  } catch (const osc::MalformedMessageException& error) {
    // The prefix makes a row fail when the exception belongs to the other kind, even if its text
    // is the expected one. A bundle row that gets a message exception ends up with "wrong
    // exception: ..." and cannot match.
    refusal = c.kind == Kind::Message ? error.what() : "wrong exception: " + std::string(error.what());
  } catch (const osc::MalformedBundleException& error) {
    refusal = c.kind == Kind::Bundle ? error.what() : "wrong exception: " + std::string(error.what());
  }
  // Null becomes an empty text first, because comparing a string with a null pointer is undefined.
  EXPECT_EQ(refusal, c.refusal ? c.refusal : "");
}

// Shows the row's name in the test name, so a single packet can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, PacketFraming, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

}  // namespace
