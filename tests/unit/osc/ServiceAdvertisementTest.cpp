/*
 * Checks the registration of the bridge with DNS-SD at three levels: the arguments handed to the
 * library's function, the words chosen for an error number, and the lines the user reads when the
 * advertiser can't register. The arguments are recorded by a fake library loaded at run time, and
 * the log lines come from a ServiceAdvertiser that is given hand-made function tables. Failure is
 * the normal case here: no test in this part needs a running DNS-SD service, and none expects a
 * registration to succeed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/Log.h"
#include "osc/ServiceAdvertisement.h"
#include "platform/DebugLog.h"
#include "platform/DnsSdLibrary.h"

namespace {

// Mirrors the record of FakeDnsSd.cpp.
struct Call {
  // The test reads the fake library's memory through a void pointer cast to this type. The fields
  // must agree with the fake's record in order and type; the compiler can't notice a difference.
  int count;
  void** ref;
  std::uint32_t flags, interfaceIndex;
  bool nameNull, domainNull, hostNull, txtNull, callbackNull, contextNull;
  std::string regtype;
  std::uint16_t port, txtLen;
};

TEST(ServiceAdvertisement, PortInNetworkByteOrder) {
  const std::uint16_t port = ToNetworkOrder(12101);
  unsigned char bytes[2];
  std::memcpy(bytes, &port, 2);
  // 12101 is 0x2F45, and network order puts the high byte first in memory. Comparing bytes and not
  // the number makes the check hold on machines of either byte order.
  EXPECT_EQ(bytes[0], 0x2F);
  EXPECT_EQ(bytes[1], 0x45);
}

TEST(ServiceAdvertisement, TheTwelveArguments) {
  const auto library = platform::DynamicLibrary::Open(FAKE_DNSSD_LIBRARY, platform::DynamicLibrary::Search::Default);
  ASSERT_TRUE(library);
  void* ref = nullptr;
  // The expected result is an error number, -65540 and not 0, so the library's own code has to
  // come through unchanged. The arguments are recorded all the same.
  EXPECT_EQ(RegisterServiceWith(library, &ref, ToNetworkOrder(12101)), -65540);
  // The record lives in the fake library, so library has to stay open for as long as call is read.
  const auto* call = static_cast<const Call*>(library.Get<const void* (*)()>("FakeDnsSdLastCall")());
  EXPECT_EQ(call->count, 1);
  // The caller's own pointer must reach the function, not a temporary one, or the handle stored
  // through it would be lost.
  EXPECT_EQ(call->ref, &ref);
  EXPECT_NE(ref, nullptr);
  EXPECT_EQ(call->flags, 0u);
  EXPECT_EQ(call->interfaceIndex, 0u);
  EXPECT_TRUE(call->nameNull);
  EXPECT_EQ(call->regtype, "_quorvanebridge._udp.");
  EXPECT_TRUE(call->domainNull);
  EXPECT_TRUE(call->hostNull);
  EXPECT_EQ(call->port, ToNetworkOrder(12101));
  EXPECT_EQ(call->txtLen, 0);
  EXPECT_TRUE(call->txtNull);
  // The reply callback notifies the bridge when the service goes away; its
  // context stays null.
  EXPECT_FALSE(call->callbackNull);
  EXPECT_TRUE(call->contextNull);
}

TEST(ServiceAdvertisement, MissingLibraryOrFunctionIsUnknownError) {
  void* ref = nullptr;
  // A default-constructed DynamicLibrary stands for one that could not be loaded.
  EXPECT_EQ(RegisterServiceWith(platform::DynamicLibrary(), &ref, ToNetworkOrder(12101)), kDnsSdUnknownError);
  // A system library without the function.
#ifdef _WIN32
  const char* const kSystemLibrary = "kernel32.dll";
#else
  const char* const kSystemLibrary = "libc.so.6";
#endif
  // This one does load but has no registration function, so the lookup of the name is what fails.
  // Both cases give the same error, and ref stays null.
  const auto libc = platform::DynamicLibrary::Open(kSystemLibrary, platform::DynamicLibrary::Search::SystemOnly);
  ASSERT_TRUE(libc);
  EXPECT_EQ(RegisterServiceWith(libc, &ref, ToNetworkOrder(12101)), kDnsSdUnknownError);
  EXPECT_EQ(ref, nullptr);
}

// The system's library, with no DNS-SD service to talk to: an error code,
// and the bridge goes on.
TEST(ServiceAdvertisement, SystemLibraryWithoutServiceFailsQuietly) {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
  void* ref = nullptr;
  // Any error will do: which one comes depends on whether the machine has the library at all.
  EXPECT_NE(RegisterService(&ref, ToNetworkOrder(12101)), 0);
}

struct ErrorTextCase {
  std::int32_t error;
  const char* text;
};

void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.error; }

class DnsSdErrorWords : public testing::TestWithParam<ErrorTextCase> {};

// The second argument is the daemon's name as the text should show it. Two numbers share the "not
// running" words, some texts don't mention the daemon, and -1 shows the general wording.
TEST_P(DnsSdErrorWords, SayWhatIsWrong) {
  EXPECT_EQ(DnsSdErrorText(GetParam().error, "avahi-daemon"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DnsSdErrorWords,
    testing::Values(ErrorTextCase{-65537, "avahi-daemon is not running"},
                    ErrorTextCase{-65563, "avahi-daemon is not running"},
                    ErrorTextCase{-65548, "another service on the network already uses this computer's name"},
                    ErrorTextCase{-65540, "the DNS-SD service does not accept the bridge's registration"},
                    ErrorTextCase{-65555, "avahi-daemon refuses registrations from this user"},
                    ErrorTextCase{-65568, "avahi-daemon does not answer"},
                    ErrorTextCase{-1, "avahi-daemon refused the registration"}));

// The advertiser's block ends before the captured text is taken, so what it writes up to its
// destruction is included. The interval of 60000 keeps a second attempt, and with it repeated
// lines, out of the text. Afterwards the log is reset for the tests that follow.
std::string Logged(LogLevel level, const DnsSdFunctions& api) {
  ResetLogForTesting(level);
  testing::internal::CaptureStderr();
  { ServiceAdvertiser advertiser(api, ToNetworkOrder(12101), 60000); }
  const std::string logged = testing::internal::GetCapturedStderr();
  ResetLogForTesting(false);
  return logged;
}

// Refuses every time and leaves the handle alone, so there is never a registration to watch or
// release.
std::int32_t RefusingRegister(void**, std::uint32_t, std::uint32_t, const char*, const char*, const char*, const char*,
                              std::uint16_t, std::uint16_t, const void*, DNSServiceRegisterReply, void*) {
  return -65537;
}

// The user reads what is missing and what still works; the number only
// with QUORVANE_LOG=info.
// Where the platform has a command that starts the daemon, the line gives it.
std::string StartAdvice() {
  // An empty command means there is no advice to give; the expected line then ends right after
  // "keeps trying".
  const std::string start = platform::DnsSdDaemonStartCommand();
  return start.empty() ? "" : "; start it with: " + start;
}

TEST(ServiceAdvertiser, NotAdvertisedIsLoggedInWordsTheNumberOnlyAtDebug) {
  // A table with no functions set stands for a missing library, which has its own wording and no
  // promise to keep trying.
  const std::string missing = Logged(LogLevel::Degraded, DnsSdFunctions{});
  EXPECT_NE(missing.find("the DNS-SD library "), std::string::npos) << missing;
  EXPECT_NE(missing.find(" is not installed: the bridge is not advertised; apps can still reach it by address (this "
                         "computer's address and UDP port 12101)\n"),
            std::string::npos)
      << missing;

  DnsSdFunctions refusing;
  // Register alone is enough, since the registration never succeeds and the functions that work on
  // one have nothing to do.
  refusing.Register = RefusingRegister;
  const std::string quiet = Logged(LogLevel::Degraded, refusing);
  // The search starts after the daemon's name, which differs between platforms.
  EXPECT_NE(quiet.find("is not running: the bridge is not advertised; apps can still reach it by address (this "
                       "computer's address and UDP port 12101); the bridge keeps trying" +
                       StartAdvice() + "\n"),
            std::string::npos)
      << quiet;
  // The library's number is a developer's detail: at debug, not beside the words at info (where
  // the lines reach only a debugger, as on Windows, a developer's lines come at every level).
  if (!platform::DebugLogReachesOnlyADebugger()) {
    EXPECT_EQ(quiet.find("65537"), std::string::npos) << quiet;
    EXPECT_EQ(Logged(LogLevel::Info, refusing).find("65537"), std::string::npos);
  }
  EXPECT_NE(Logged(LogLevel::Debug, refusing).find("DNS-SD: registration failed with error -65537\n"),
            std::string::npos);
}

}  // namespace
