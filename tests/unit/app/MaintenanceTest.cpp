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
  bool library;
  std::int32_t installed;
  std::int32_t portIndex;
  std::int32_t addResult;
  int installExit;
  int uninstallExit;
  PortProblem installProblem;  // the cause named after the error text
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class MaintenanceModeTest : public PortManagementTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void TearDown() override { UseBusFunctionsForTesting(nullptr); }
};

TEST_P(MaintenanceModeTest, GiveTheExitCodes) {
  const ModeCase& c = GetParam();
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
    EXPECT_EQ(fakebus::state().removeCalls, 0);
  }

  prepare();
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallPort(RecordPause), c.uninstallExit);
  // Uninstall never shows the error text, but names why it failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            c.uninstallExit ? "Quorvane Bridge: the port cannot be removed: " + cause + "\n"
                            : "Quorvane Bridge: the port \"Quorvane Bridge\" is removed from the MIDI bus\n");
  EXPECT_EQ(fakebus::state().removeCalls, c.uninstallExit == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MaintenanceModeTest,
    ::testing::Values(ModeCase{"PortThere", true, 1, 0, 0, 0, 0, PortProblem::None},
                      ModeCase{"PortAdded", true, 1, -1, 0, 0, 0, PortProblem::None},
                      ModeCase{"PortCannotBeAdded", true, 1, -1, 7, 1, 0, PortProblem::PortNotAdded},
                      ModeCase{"BusNotInstalled", true, 0, 0, 0, 1, 1, PortProblem::BusNotAnswering},
                      ModeCase{"LibraryMissing", false, 1, 0, 0, 1, 1, PortProblem::LibraryMissing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
