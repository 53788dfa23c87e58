/*
 * Checks how texts from the environment become server settings, and which of them are reported to
 * the user. The parsing functions fall back to a default for a text they do not know, and
 * SettingsNotUnderstood, given the same texts, returns one line ending in a newline for each
 * problem, or an empty string. A null pointer stands for a variable that is not set and gives the
 * same result as an empty text.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ServerSettings.h"

namespace {

using bmidi::WriteTiming;

struct PropsCase {
  const char* name;
  const char* user;  // PIPEWIRE_PROPS as the user set it; null: not set
  std::string merged;
};

void PrintTo(const PropsCase& c, std::ostream* os) { *os << c.name; }

// The property is put first, then whatever the user had inside the braces, with the blanks at both
// ends removed: "  { a = 1 }\n" is trimmed, loses its braces and leaves "a = 1". When nothing is
// left, as with "{}" or blanks alone, no second blank is added before the closing brace.
const PropsCase kPropsCases[] = {
    {"not set", nullptr, "{ jack.fix-midi-events = false }"},
    {"empty", "", "{ jack.fix-midi-events = false }"},
    {"blank", "  \t", "{ jack.fix-midi-events = false }"},
    {"an object", "{ node.latency = 256/48000 }", "{ jack.fix-midi-events = false node.latency = 256/48000 }"},
    {"an object without blanks", "{node.latency=256/48000}", "{ jack.fix-midi-events = false node.latency=256/48000 }"},
    {"without braces", "node.latency=256/48000 node.name=x",
     "{ jack.fix-midi-events = false node.latency=256/48000 node.name=x }"},
    {"blanks around the braces", "  { a = 1 }\n", "{ jack.fix-midi-events = false a = 1 }"},
    // The user's own value comes later and so wins.
    {"the user's own value of the property", "{ jack.fix-midi-events = true }",
     "{ jack.fix-midi-events = false jack.fix-midi-events = true }"},
    {"an empty object", "{}", "{ jack.fix-midi-events = false }"},
};

class PipeWirePropsTest : public testing::TestWithParam<PropsCase> {};

TEST_P(PipeWirePropsTest, Merge) {
  EXPECT_EQ(bmidi::PipeWirePropsWithoutMidiFixes(GetParam().user), GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeWirePropsTest, testing::ValuesIn(kPropsCases));

TEST(WriteTiming, ImmediateOnlyWhenAskedForInAnyCase) {
  for (const char* immediate : {"immediate", "Immediate", "IMMEDIATE"})
    EXPECT_EQ(bmidi::WriteTimingFrom(immediate), WriteTiming::Immediate) << immediate;
  // The cast gives every element the type const char*; a bare nullptr beside string literals would
  // leave the list without a common type to deduce. The last two words show that neither a longer
  // word nor a leading blank is accepted.
  for (const char* other : {static_cast<const char*>(nullptr), "", "timed", "immediately", "0", " immediate"})
    EXPECT_EQ(bmidi::WriteTimingFrom(other), WriteTiming::Timed) << (other ? other : "(not set)");
}

// Each value: whether delivery stays realtime, and whether it is named as
// not understood.
TEST(RealtimeDelivery, OffWordsTurnItOffAndOnlyUnknownWordsAreNamed) {
  struct Row {
    const char* value;
    bool realtime;
    bool named;
  };
  // Case does not matter, but the whole word must match: "0" turns delivery off, while "00" is
  // unknown, so delivery stays realtime and the value is named.
  for (const Row& row :
       {Row{nullptr, true, false}, Row{"", true, false}, Row{"0", false, false}, Row{"off", false, false},
        Row{"NO", false, false}, Row{"False", false, false}, Row{"1", true, false}, Row{"on", true, false},
        Row{"yes", true, false}, Row{"maybe", true, true}, Row{"00", true, true}}) {
    const std::string value = row.value ? row.value : "(not set)";
    EXPECT_EQ(bmidi::RealtimeDeliveryFrom(row.value), row.realtime) << value;
    EXPECT_EQ(!bmidi::SettingsNotUnderstood(nullptr, row.value).empty(), row.named) << value;
  }
  // Two problems give two lines, write timing before delivery, each with the user's value, the
  // accepted words and what is used instead.
  EXPECT_EQ(bmidi::SettingsNotUnderstood("fast", "maybe"),
            "BMIDI_WRITE_TIMING=fast is not understood (timed, immediate): timed is used\n"
            "BMIDI_REALTIME_DELIVERY=maybe is not understood (on, off, 1, 0, yes, no, true, false): delivery stays "
            "realtime\n");
  for (const char* understood : {static_cast<const char*>(nullptr), "", "timed", "immediate", "TIMED"})
    EXPECT_EQ(bmidi::SettingsNotUnderstood(understood, nullptr), "") << (understood ? understood : "(not set)");
}

// The latency in periods takes one digit from 1 to 8; anything else is
// named, and 1 is used.
TEST(SettingsNotUnderstood, LatencyPeriods) {
  for (const char* understood : {static_cast<const char*>(nullptr), "", "1", "2", "8"}) {
    EXPECT_EQ(bmidi::SettingsNotUnderstood(nullptr, nullptr, understood), "")
        << (understood ? understood : "(not set)");
  }
  // " 2" is refused because blanks are not trimmed, and "22" because only one digit is allowed.
  for (const char* named : {"0", "9", "22", "two", " 2"}) {
    EXPECT_EQ(bmidi::SettingsNotUnderstood(nullptr, nullptr, named),
              std::string("BMIDI_LATENCY_PERIODS=") + named + " is not understood (1 to 8): 1 is used\n");
  }
}

// With immediate timing there is no moment to add periods to: a latency of
// more than one period is named, not ignored silently.
TEST(SettingsNotUnderstood, LatencyPeriodsWithImmediateTiming) {
  // The value is understood in any case, and the message spells it in lower case whatever the user
  // typed.
  EXPECT_EQ(bmidi::SettingsNotUnderstood("Immediate", nullptr, "2"),
            "BMIDI_LATENCY_PERIODS=2 has no effect with BMIDI_WRITE_TIMING=immediate, which writes each note at "
            "the start of the next period: unset one of them\n");
  // One period is the default, so nothing is lost by asking for it. With timed writing, 3 periods
  // do take effect, so neither call reports anything.
  EXPECT_EQ(bmidi::SettingsNotUnderstood("immediate", nullptr, "1"), "");
  EXPECT_EQ(bmidi::SettingsNotUnderstood("timed", nullptr, "3"), "");
}

}  // namespace
