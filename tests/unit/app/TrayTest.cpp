/*
 * Tests the tray icon's menu, commands and messages, from plain functions up to the whole shell.
 * The first tests compare the entries and texts that TrayMenuEntries, ConnectionLines and
 * AboutText build. TrayShellTest then runs MainWindowProc on a hidden window, sends it commands
 * and mouse notifications, and reads what the fake desktop recorded. The USB manager posts its
 * changes to that window, so it is created after the window and destroyed before it. The report
 * tests call the reporter given to the icon and read stderr at three log levels.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/Tray.h"
#include "app/WinMain.h"
#include "hub/Log.h"
#include "hub/WindowMessages.h"
#include "platform/DebugLog.h"
#include "support/FakeTray.h"
#include "support/FakeUsbMux.h"
#include "usb/UsbLinkManager.h"

namespace {

// A comparable copy of a menu entry. The default mark is left out, so the menu test checks
// isDefault separately.
struct Shown {
  std::string text;
  std::uint16_t id;
  bool checked;
  bool enabled;
  bool operator==(const Shown&) const = default;
};

// Names only what departs from a plain entry, so a failed comparison of whole menus stays
// readable.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{\"" << s.text << "\" " << s.id << (s.checked ? " checked" : "") << (s.enabled ? "" : " grayed")
             << "}";
}

std::vector<Shown> Show(const std::vector<platform::MenuEntry>& entries) {
  std::vector<Shown> shown;
  // A separator becomes a dash whatever its text is; its identifier and flags are still compared,
  // and kLine expects 0, unchecked and enabled.
  for (const auto& e : entries) shown.push_back({e.separator ? "-" : e.text, e.id, e.checked, e.enabled});
  return shown;
}

const Shown kAbout{"About...", ID_ABOUT, false, true};
const Shown kNotes{"Release Notes...", ID_RELEASE_NOTES, false, true};
const Shown kLine{"-", 0, false, true};
const Shown kUsbOn{"Enable USB Connections", ID_TOGGLE_USB, true, true};
const Shown kUsbOff{"Enable USB Connections", ID_TOGGLE_USB, false, true};
const Shown kExit{"Exit", ID_EXIT, false, true};

// Grayed, as the line only informs and cannot be chosen.
Shown Status(const char* text) { return {text, ID_USB_STATUS, false, false}; }
Shown Connection(const std::string& text, int index) {
  // The index counts connection lines only, from 0, and is not the place in the menu: the first
  // line gets ID_CONNECTION_FIRST wherever it stands.
  return {text, static_cast<std::uint16_t>(ID_CONNECTION_FIRST + index), false, false};
}

struct MenuRow {
  bool enabled;
  std::uint64_t connections;
  std::vector<Shown> expected;
};

// Also serves as the test's name in GoogleTest, so it is built from letters and digits only and
// must differ from row to row.
std::string RowName(const MenuRow& row) {
  return std::string(row.enabled ? "UsbOn" : "UsbOff") + "With" + std::to_string(row.connections) + "Connections";
}

void PrintTo(const MenuRow& row, std::ostream* os) { *os << RowName(row); }

class MenuForUsbState : public ::testing::TestWithParam<MenuRow> {};

TEST_P(MenuForUsbState, FollowsTheUsbState) {
  const MenuRow& row = GetParam();
  const auto entries = TrayMenuEntries(row.enabled, row.connections);
  EXPECT_EQ(Show(entries), row.expected);
  ASSERT_FALSE(entries.empty());
  // About is the default entry in every state, and the loop below makes sure that no second entry
  // is marked.
  EXPECT_TRUE(entries[0].isDefault);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_FALSE(entries[i].isDefault) << i;
}

// The status line needs both the switch on and at least one connection: with USB off, 3
// connections still show none. The singular is for exactly 1.
INSTANTIATE_TEST_SUITE_P(
    UsbStates, MenuForUsbState,
    ::testing::Values(MenuRow{true, 0, {kAbout, kNotes, kLine, kUsbOn, kLine, kExit}},
                      MenuRow{true, 1, {kAbout, kNotes, kLine, kUsbOn, Status("1 USB Connection"), kLine, kExit}},
                      MenuRow{true, 2, {kAbout, kNotes, kLine, kUsbOn, Status("2 USB Connections"), kLine, kExit}},
                      MenuRow{true, 12, {kAbout, kNotes, kLine, kUsbOn, Status("12 USB Connections"), kLine, kExit}},
                      MenuRow{false, 0, {kAbout, kNotes, kLine, kUsbOff, kLine, kExit}},
                      MenuRow{false, 3, {kAbout, kNotes, kLine, kUsbOff, kLine, kExit}}),
    [](const auto& info) { return RowName(info.param); });

// What is connected comes grayed below the menu's own entries, before Exit,
// which keep their places and identifiers; a long list ends in one line for
// the rest.
TEST(MenuForConnections, ListsAppsAndDevicesWithTheirCountsBeforeExit) {
  PeerStatus app;
  // The highest byte comes first in the text: 0x7F000001 reads 127.0.0.1.
  app.address = 0x7F000001;
  app.messagesFrom = 1;
  app.messagesTo = 7;
  UsbDeviceStatus device;
  device.id = "00008030-0011";
  device.messagesFrom = 2;
  device.messagesTo = 0;
  const auto lines = ConnectionLines({app}, {device});
  // The word message follows the first count only, so the singular depends on messages from the
  // peer: 1 message, but 2 messages.
  EXPECT_EQ(lines, (std::vector<std::string>{"App 127.0.0.1: 1 message from it, 7 to it",
                                             "USB 00008030-0011: 2 messages from it, 0 to it"}));
  EXPECT_EQ(Show(TrayMenuEntries(true, 1, lines)),
            (std::vector<Shown>{kAbout, kNotes, kLine, kUsbOn, Status("1 USB Connection"), kLine,
                                Connection(lines[0], 0), Connection(lines[1], 1), kLine, kExit}));

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("App 10.0.0." + std::to_string(i));
  const auto entries = Show(TrayMenuEntries(false, 0, many));
  // Five entries come before the list (About, Release Notes, a line, the USB switch, a line), as
  // USB is off and has no status line. Two follow it, a line and Exit.
  ASSERT_EQ(entries.size(), 5 + kMaxConnectionLines + 2);
  EXPECT_EQ(entries[5 + kMaxConnectionLines - 2], Connection("App 10.0.0.14", kMaxConnectionLines - 2));
  EXPECT_EQ(entries[5 + kMaxConnectionLines - 1],
            Connection("and 5 more (quorvane-bridge --status)", kMaxConnectionLines - 1));
  EXPECT_EQ(entries.back(), kExit);
}

TEST(AboutText, FourLinesWithTheBuildsVersion) {
  // The version is spelled out here, so a new version of the build needs this line changed too.
  EXPECT_EQ(AboutText(),
            "Quorvane Bridge 1.8.0.155\n"
            "Copyright (C) 2026 Quorvane. All rights reserved.\n"
            "\n"
            "w w w . q u o r v a n e . c o m\n");
}

// The shell on a real hidden window with MainWindowProc, a USB link on a
// fake usbmuxd and the fake desktop.
class TrayShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faketray::Reset();
    // A global of the shell; left true by an earlier test, it would make the window refuse every
    // command.
    aboutBoxOpen = false;
    static int count = 0;
    // The process id and the counter keep titles apart, both between tests of one run and between
    // test processes running side by side.
    title = "tray test " + std::to_string(::getpid()) + "-" + std::to_string(count++);
    platform::RegisterWindowClass("Quorvane Tray Test", MainWindowProc);
    window = platform::CreateMessageWindow("Quorvane Tray Test", title.c_str());
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    // The order matters. The global is cleared first so that nothing finds a dying manager, then
    // the manager ends and posts no more, then the queue is emptied while the window still exists.
    // Messages left over would turn up in the next test.
    gUsbLinkManager = nullptr;
    manager.reset();
    Posted();
    platform::DestroyMessageWindow(window);
    aboutBoxOpen = false;
  }

  // With the default of one hour no further poll falls into a test, so later messages come from
  // what the test does itself.
  void StartUsb(int devices = 0, std::chrono::milliseconds pollInterval = std::chrono::hours(1)) {
    for (int i = 0; i < devices; ++i) fake.List("device " + std::to_string(i), 5 + i);
    UsbLinkSettings settings{&api, pollInterval};
    settings.stateWindow = window;
    manager = std::make_unique<UsbLinkManager>(&listener, settings);
    gUsbLinkManager = manager.get();
    // The link's thread finds the devices, so the count is waited for. For no devices the
    // condition can hold at once, before any poll.
    ASSERT_TRUE(Eventually([&] { return manager->ConnectionCount() == static_cast<std::uint64_t>(devices); }));
    // The first poll's news, so that each test sees only its own posts.
    if (devices > 0) {
      // Posted empties the queue at each try, so each batch is searched on its own until one holds
      // the news.
      ASSERT_TRUE(Eventually([&] {
        auto posted = Posted();
        return std::find(posted.begin(), posted.end(), WM_USB_STATE_CHANGED) != posted.end();
      }));
    }
  }

  // The posted messages so far, each dispatched (WM_CLOSE would end the window).
  std::vector<std::uint32_t> Posted() {
    std::vector<std::uint32_t> seen;
    // Serves as an end mark: GetWindowMessage returns false at the quit message instead of waiting
    // for more.
    platform::PostQuitMessage(0);
    platform::WindowMessage message;
    while (platform::GetWindowMessage(message)) {
      seen.push_back(message.message);
      if (message.message != platform::WM_CLOSE) platform::DispatchWindowMessage(message);
    }
    return seen;
  }

  // Sent, not posted, so the procedure has run when this returns. The answer is 0 for a command
  // carried out and 1 for one refused.
  platform::LRESULT Command(std::uint16_t id) {
    return platform::SendWindowMessage(window, platform::WM_COMMAND, id, 0);
  }
  // Stands in for the desktop's callback: the icon's identifier comes in wParam and the mouse
  // message in lParam.
  platform::LRESULT Notify(platform::LPARAM mouse) {
    return platform::SendWindowMessage(window, WM_TRAY_NOTIFY, TRAY_ICON_ID, mouse);
  }

  std::string title;
  platform::WindowHandle window = nullptr;
  FakeUsbMux fake;
  // The manager's settings hold a pointer to this, so it is declared before the manager and
  // outlives it.
  UsbMuxApi api = FakeUsbMux::Api();
  RecordingListener listener;
  std::unique_ptr<UsbLinkManager> manager;
};

TEST_F(TrayShellTest, TheIconComesWithTheWindowAndGoesWithWmClose) {
  // SetUp only creates the window and calls nothing of the tray, so the icon must come from the
  // window's own creation.
  EXPECT_EQ(faketray::state().added, 1);
  const auto& settings = faketray::state().settings;
  EXPECT_STREQ(settings.tip, "Quorvane Bridge");
  EXPECT_EQ(settings.callbackMessage, WM_TRAY_NOTIFY);
  EXPECT_EQ(settings.iconId, TRAY_ICON_ID);
  ASSERT_NE(settings.menu, nullptr);
  EXPECT_TRUE(settings.menu().empty());  // no USB link yet: nothing to show

  platform::SendWindowMessage(window, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(faketray::state().removed, 1);
}

TEST_F(TrayShellTest, TheProviderFollowsTheLinkAndEmptiesWhileTheAboutBoxIsOpen) {
  StartUsb(2);
  // The provider builds the menu anew at every call: this one copy gives three different answers
  // below, with no new settings for the icon.
  const auto menu = faketray::state().settings.menu;
  EXPECT_EQ(Show(menu()),
            (std::vector<Shown>{kAbout, kNotes, kLine, kUsbOn, Status("2 USB Connections"), kLine,
                                Connection("USB device 0: 0 messages from it, 0 to it", 0),
                                Connection("USB device 1: 0 messages from it, 0 to it", 1), kLine, kExit}));
  EXPECT_EQ(Command(ID_TOGGLE_USB), 0);
  EXPECT_FALSE(manager->IsEnabled());
  // Switching off removes the connection lines along with the status line.
  EXPECT_EQ(Show(menu()), (std::vector<Shown>{kAbout, kNotes, kLine, kUsbOff, kLine, kExit}));
  Command(ID_ABOUT);
  EXPECT_TRUE(menu().empty());
}

TEST_F(TrayShellTest, ASwitchedLinkNotifiesTheWindowAndTheDesktop) {
  StartUsb();
  // Clears the queue, so that the single message expected below can only come from the switch.
  Posted();
  const int before = faketray::state().menuChanged;
  manager->SetEnabled(false);
  manager->SetEnabled(false);  // no change, nothing notified
  EXPECT_EQ(Posted(), std::vector<std::uint32_t>{WM_USB_STATE_CHANGED});
  EXPECT_EQ(faketray::state().menuChanged, before + 1);
}

// The queue is full when the switch changes: the link thread's next poll
// notifies the window after all, so an open menu does not stay stale.
TEST_F(TrayShellTest, AChangeLostToAFullQueueIsNotifiedAtTheNextPoll) {
  // The short poll interval is what this test rests on: with the default hour the retry would not
  // come in time.
  StartUsb(0, std::chrono::milliseconds(20));
  Posted();
  // Posting fails once the queue is full, and that ends the loop.
  while (platform::PostWindowMessage(window, platform::WM_APP + 0x100, 0, 0)) {  // no one handles it
  }
  manager->SetEnabled(false);  // its post finds the queue full
  // The poll may come while the queue drains: count over every drain.
  std::ptrdiff_t notified = 0;
  EXPECT_TRUE(Eventually([&] {
    const auto posted = Posted();
    notified += std::count(posted.begin(), posted.end(), WM_USB_STATE_CHANGED);
    return notified > 0;
  }));
  // The lost change is made up for once, not repeated at every 20 ms poll.
  EXPECT_EQ(notified, 1);
}

TEST_F(TrayShellTest, WhileTheAboutBoxIsOpenEveryCommandIsRefused) {
  StartUsb(1);
  // The fake box stays open after the command returns, unlike the modal one in the next test.
  EXPECT_EQ(Command(ID_ABOUT), 0);
  ASSERT_EQ(faketray::state().aboutTexts.size(), 1u);
  EXPECT_EQ(faketray::state().aboutTexts[0], AboutText());
  EXPECT_EQ(faketray::state().aboutCaptions[0], "Quorvane Bridge");
  EXPECT_TRUE(aboutBoxOpen);

  // Identifiers that carry out nothing, the status line and 0, are refused like the real commands.
  for (std::uint16_t id : {ID_ABOUT, ID_TOGGLE_USB, ID_RELEASE_NOTES, ID_EXIT, ID_USB_STATUS, std::uint16_t{0}}) {
    EXPECT_EQ(Command(id), 1) << id;
  }
  // A notification still answers 0 while the box is open; that it did nothing shows only in the
  // checks that follow.
  EXPECT_EQ(Notify(platform::WM_LBUTTONDBLCLK), 0);
  EXPECT_EQ(Notify(platform::WM_RBUTTONUP), 0);
  EXPECT_EQ(faketray::state().aboutTexts.size(), 1u);
  EXPECT_TRUE(faketray::state().trackedMenus.empty());
  EXPECT_TRUE(faketray::state().openedPages.empty());
  EXPECT_TRUE(manager->IsEnabled());
  // Since StartUsb emptied the queue a single WM_MENU_DONE has come, and no WM_CLOSE, although
  // ID_EXIT was among the refused commands.
  EXPECT_EQ(Posted(), std::vector<std::uint32_t>{WM_MENU_DONE});

  const int before = faketray::state().menuChanged;
  faketray::CloseAboutBox();
  EXPECT_FALSE(aboutBoxOpen);
  // The menu was empty while the box was open, so closing it must tell the desktop to fetch the
  // entries again.
  EXPECT_EQ(faketray::state().menuChanged, before + 1);
  EXPECT_EQ(Command(ID_RELEASE_NOTES), 0);
  EXPECT_EQ(faketray::state().openedPages, std::vector<std::string>{kReleaseNotesUrl});
}

TEST_F(TrayShellTest, AModalAboutBoxIsClosedWhenTheCommandReturns) {
  StartUsb();
  // A modal box is already gone when the call returns, and nothing reports its closing later. The
  // shell has to clear aboutBoxOpen itself, or the second About would be refused with 1.
  faketray::state().modalAboutBox = true;
  EXPECT_EQ(Notify(platform::WM_LBUTTONDBLCLK), 0);
  EXPECT_EQ(faketray::state().aboutTexts.size(), 1u);
  EXPECT_FALSE(aboutBoxOpen);
  EXPECT_EQ(Command(ID_ABOUT), 0);
  EXPECT_EQ(faketray::state().aboutTexts.size(), 2u);
}

TEST_F(TrayShellTest, TheChosenEntryIsSentAsACommandAndReturned) {
  StartUsb(1);
  faketray::state().choice = ID_TOGGLE_USB;
  // The identifier returned has already been carried out: the link is off without any command sent
  // by the test.
  EXPECT_EQ(ShowTrayMenu(window), ID_TOGGLE_USB);
  ASSERT_EQ(faketray::state().trackedMenus.size(), 1u);
  EXPECT_EQ(Show(faketray::state().trackedMenus[0]),
            (std::vector<Shown>{kAbout, kNotes, kLine, kUsbOn, Status("1 USB Connection"), kLine,
                                Connection("USB device 0: 0 messages from it, 0 to it", 0), kLine, kExit}));
  EXPECT_FALSE(manager->IsEnabled());

  // With 0 no command may follow. A stray ID_TOGGLE_USB would switch the link, which is off by
  // now, on again.
  faketray::state().choice = 0;  // dismissed
  EXPECT_EQ(Notify(platform::WM_LBUTTONUP), 0);
  EXPECT_EQ(faketray::state().trackedMenus.size(), 2u);
  EXPECT_FALSE(manager->IsEnabled());
  // At least one call to the foreground for each of the two menus shown so far.
  EXPECT_GE(faketray::state().foregrounds, 2);

  // Exit only posts WM_CLOSE, and Posted lists that without dispatching it, so the window lives
  // until TearDown. WM_MENU_DONE must be the last message, after whatever the choice caused.
  faketray::state().choice = ID_EXIT;
  EXPECT_EQ(Notify(platform::WM_RBUTTONUP), 0);
  const auto posted = Posted();
  EXPECT_NE(std::find(posted.begin(), posted.end(), platform::WM_CLOSE), posted.end());
  EXPECT_EQ(posted.back(), WM_MENU_DONE);
}

// StartUsb is not called, so the provider has no entries; neither a menu nor an About box may
// open, and no WM_MENU_DONE is posted.
TEST_F(TrayShellTest, NotificationsBeforeTheUsbLinkExistsDoNothing) {
  for (platform::LPARAM mouse : {platform::WM_LBUTTONUP, platform::WM_RBUTTONUP, platform::WM_LBUTTONDBLCLK}) {
    EXPECT_EQ(Notify(mouse), 0);
  }
  EXPECT_TRUE(faketray::state().trackedMenus.empty());
  EXPECT_TRUE(faketray::state().aboutTexts.empty());
  EXPECT_TRUE(Posted().empty());
}

struct ReportRow {
  const char* name;
  platform::TrayReport what;
  // May be empty, in which case the search for it is left out.
  const char* detail;  // the desktop's own words
  const char* line;    // the user's line; empty for none
};

void PrintTo(const ReportRow& row, std::ostream* os) { *os << row.name; }

class TrayReportTest : public TrayShellTest, public ::testing::WithParamInterface<ReportRow> {};

// The user's line says what is missing in words; the desktop's error text and
// number reach only the debug log.
TEST_P(TrayReportTest, TellsTheUserInWordsAndKeepsTheDetailForTheDebugLog) {
  const ReportRow& row = GetParam();
  // The very callback the shell gave the icon, so the test takes the same way as a report from the
  // desktop.
  const platform::TrayReporter report = faketray::state().settings.report;
  ASSERT_NE(report, nullptr);
  for (LogLevel level : {LogLevel::Degraded, LogLevel::Info, LogLevel::Debug}) {
    ResetLogForTesting(level);
    testing::internal::CaptureStderr();
    report(row.what, row.detail);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    const std::string line = *row.line ? std::string("Quorvane Bridge: ") + row.line + "\n" : "";
    const std::string detail = std::string("Tray: ") + row.detail + "\n";
    // Where the lines reach only a debugger (Windows), a developer's lines come at every level.
    const bool detailShown = level == LogLevel::Debug || platform::DebugLogReachesOnlyADebugger();
    if (level == LogLevel::Degraded && !detailShown) {
      // At the lowest of the three levels the output must be exactly the user's line, and nothing
      // at all for a row without one. At the other levels further lines may stand around it, so it
      // is only searched for.
      EXPECT_EQ(stderrText, line);
    } else {
      EXPECT_NE(stderrText.find(line), std::string::npos) << stderrText;
    }
    // Without words of its own a report has no detail line to look for, at whatever level.
    if (*row.detail) {
      EXPECT_EQ(stderrText.find(detail) != std::string::npos, detailShown) << stderrText;
    }
  }
  // The log level is global, so the Debug of the last round must not reach later tests.
  ResetLogForTesting(false);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, TrayReportTest,
    ::testing::Values(
        ReportRow{"NoSessionBus", platform::TrayReport::NoDesktop, "sd_bus_open_user: No medium found (errno 123)",
                  "no tray icon: there is no desktop session bus (the bridge was started outside a desktop session); "
                  "it runs without one"},
        ReportRow{"NoPanel", platform::TrayReport::NoHost,
                  "The name org.kde.StatusNotifierWatcher was not provided by any .service files",
                  "no tray icon: no panel shows status icons; the icon appears when one starts"},
        ReportRow{"BusClosed", platform::TrayReport::Lost, "sd_bus_process: Connection reset by peer (errno 104)",
                  "tray icon gone: the desktop session bus closed; the bridge runs on without it"},
        ReportRow{"NoNotifications", platform::TrayReport::NoAboutBox,
                  "The name org.freedesktop.Notifications was not provided by any .service files",
                  "no About box: the desktop shows no notifications"},
        ReportRow{"NoBrowser", platform::TrayReport::NoBrowser, "xdg-open: No such file or directory (errno 2)",
                  "cannot open the release notes: no web browser could be started; they are at "
                  "https://www.quorvane.com/quorvane/bridge-releases"},
        ReportRow{"Shown", platform::TrayReport::Shown, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
