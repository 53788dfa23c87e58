/*
 * Checks InstallPort and UninstallPort by their exit code, the exact text on stderr and the number
 * of removals asked of the fake bus. A row says what the fake bus answers; the test hands the
 * function table over through UseBusFunctionsForTesting, captures stderr around one call and
 * compares. The table pointer and the log settings are global, so they are set before a call, and
 * the pointer is taken back in TearDown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Maintenance.h"
#include "app/Shell.h"
#include "hub/Log.h"
#include "support/FakeBusTest.h"

namespace {

using fakebus::RecordPause;

using PortManagementTest = FakeBusTest;

struct ModeCase {
  const char* name;
  // False hands over a null table, which the code under test must report as LibraryMissing.
  bool library;
  std::int32_t installed;
  // At -1 the bus knows no such port, and InstallPort has to add it; at 0 it is there already and
  // addResult plays no part.
  std::int32_t portIndex;
  std::int32_t addResult;
  int installExit;
  int uninstallExit;
  // Also the cause expected from UninstallPort in the rows where that fails; unused where both
  // succeed.
  PortProblem installProblem;  // the cause named after the error text
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class MaintenanceModeTest : public PortManagementTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void TearDown() override { UseBusFunctionsForTesting(nullptr); }
};

TEST_P(MaintenanceModeTest, GiveTheExitCodes) {
  const ModeCase& c = GetParam();
  // Run before each of the two calls, so that uninstalling starts from the row's state and a
  // removal count of zero, not from what installing left behind.
  auto prepare = [&] {
    fakebus::Reset();
    fakebus::state().installed = c.installed;
    fakebus::state().portIndex = c.portIndex;
    fakebus::state().addResult = c.addResult;
    UseBusFunctionsForTesting(c.library ? &table : nullptr);
    ResetLogForTesting(false);
  };
  const std::string cause = DescribePortProblem(c.installProblem);
  prepare();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallPort(RecordPause), c.installExit);
  const std::string installMessage = testing::internal::GetCapturedStderr();
  // A success says what it did, in one line.
  EXPECT_EQ(installMessage, c.installExit ? "Error. Please reinstall the application\nQuorvane Bridge: " + cause + "\n"
                                          : "Quorvane Bridge: the port \"Quorvane Bridge\" is registered on the MIDI "
                                            "bus; music software sees it while a bridge runs\n");
  if (c.installExit == 0) {
    // Installing must leave a port that is already there alone, not remove it and add it again.
    EXPECT_EQ(fakebus::state().removeCalls, 0);
  }

  prepare();
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallPort(RecordPause), c.uninstallExit);
  // Uninstall never shows the error text, but names why it failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            c.uninstallExit ? "Quorvane Bridge: the port cannot be removed: " + cause + "\n"
                            : "Quorvane Bridge: the port \"Quorvane Bridge\" is removed from the MIDI bus\n");
  // The removal is asked for even when the index says -1, as in PortAdded. With no bus or no
  // library the call fails earlier and asks for nothing.
  EXPECT_EQ(fakebus::state().removeCalls, c.uninstallExit == 0 ? 1 : 0);
}

// PortCannotBeAdded fails only on install: the refusal 7 concerns adding, so uninstalling the same
// state still ends with 0. BusNotInstalled keeps index 0 to show that a bus that does not answer
// outweighs a port that seems to be there.
INSTANTIATE_TEST_SUITE_P(
    Rows, MaintenanceModeTest,
    ::testing::Values(ModeCase{"PortThere", true, 1, 0, 0, 0, 0, PortProblem::None},
                      ModeCase{"PortAdded", true, 1, -1, 0, 0, 0, PortProblem::None},
                      ModeCase{"PortCannotBeAdded", true, 1, -1, 7, 1, 0, PortProblem::PortNotAdded},
                      ModeCase{"BusNotInstalled", true, 0, 0, 0, 1, 1, PortProblem::BusNotAnswering},
                      ModeCase{"LibraryMissing", false, 1, 0, 0, 1, 1, PortProblem::LibraryMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// What a removal that does not succeed means: this project's library says
// whether the port was not there or its registry cannot be changed; of
// another maker's, only the port's still being there tells a refusal.
struct RemovalCase {
  const char* name;
  // True makes the fake library name itself as this project's own, so its result codes are taken
  // at their word.
  bool ownLibrary;
  std::int32_t portIndex;  // what GetPortIndexByName answers
  std::int32_t removeResult;
  int exitCode;
  const char* line;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class UninstallRemovalTest : public PortManagementTest, public ::testing::WithParamInterface<RemovalCase> {
 protected:
  void TearDown() override { UseBusFunctionsForTesting(nullptr); }
};

TEST_P(UninstallRemovalTest, SaysWhatHappenedAndFailsWhenThePortStays) {
  const RemovalCase& c = GetParam();
  fakebus::state().portIndex = c.portIndex;
  fakebus::state().removeResult = c.removeResult;
  // Must be a lambda without captures, since the table holds plain function pointers. In the other
  // rows the fake's own answer stays.
  if (c.ownLibrary) table.GetServerKind = [] { return static_cast<std::int32_t>(BMIDI_SERVER_JACKD); };
  UseBusFunctionsForTesting(&table);
  ResetLogForTesting(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallPort(RecordPause), c.exitCode);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Quorvane Bridge: ") + c.line + "\n");
  // One attempt in every row, whether the port was there or not, and no second try after a
  // failure.
  EXPECT_EQ(fakebus::state().removeCalls, 1);
}

constexpr char kRemoved[] = "the port \"Quorvane Bridge\" is removed from the MIDI bus";
constexpr char kNotThere[] = "the port \"Quorvane Bridge\" was not registered on the MIDI bus: nothing to remove";
constexpr char kUnwritable[] =
    "the port cannot be removed: its registry (bmidi/ports under $XDG_STATE_HOME, by default ~/.local/state) cannot "
    "be written";
constexpr char kRefused[] = "the port cannot be removed: the MIDI bus refused to remove it";

// With the own library the result decides: index -1 ends with 0 for BMIDI_NOT_REGISTERED but with
// 1 for BMIDI_FAILED. With another library the same result 7 ends with 0 at index -1, as the port
// is gone anyway, and with 1 at index 0, as it is still there.
INSTANTIATE_TEST_SUITE_P(Rows, UninstallRemovalTest,
                         ::testing::Values(RemovalCase{"OwnRemoved", true, 0, BMIDI_OK, 0, kRemoved},
                                           RemovalCase{"OwnNotThere", true, -1, BMIDI_NOT_REGISTERED, 0, kNotThere},
                                           // A registry that cannot be read shows no port either.
                                           RemovalCase{"OwnUnwritable", true, -1, BMIDI_FAILED, 1, kUnwritable},
                                           RemovalCase{"OwnUnwritableWithThePort", true, 0, BMIDI_FAILED, 1,
                                                       kUnwritable},
                                           RemovalCase{"OtherRemoved", false, 0, BMIDI_OK, 0, kRemoved},
                                           RemovalCase{"OtherNotThere", false, -1, 7, 0, kNotThere},
                                           RemovalCase{"OtherRefused", false, 0, 7, 1, kRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
