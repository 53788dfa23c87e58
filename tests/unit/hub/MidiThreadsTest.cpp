#include "hub/MidiThreads.h"

#include <gtest/gtest.h>

namespace {

// The network-to-port threads are raised unless the setting says off; a
// value that is neither counts as on and is named as not understood.
TEST(MidiThreadsSetting, OnUnlessOff) {
  struct Row {
    const char* setting;
    bool raised;
    bool understood;
  };
  const Row rows[] = {{nullptr, true, true}, {"", true, true},       {"on", true, true},  {"OFF", false, true},
                      {"0", false, true},    {"false", false, true}, {"yes", true, true}, {"later", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting ? row.setting : "(unset)");
    bool understood = !row.understood;
    EXPECT_EQ(MidiThreadsRaised(row.setting, understood), row.raised);
    EXPECT_EQ(understood, row.understood);
  }
}

}  // namespace
