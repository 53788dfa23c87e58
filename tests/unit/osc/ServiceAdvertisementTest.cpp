#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osc/ServiceAdvertisement.h"

namespace {

// Mirrors the record of FakeDnsSd.cpp.
struct Call {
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
  EXPECT_EQ(bytes[0], 0x2F);
  EXPECT_EQ(bytes[1], 0x45);
}

TEST(ServiceAdvertisement, TheTwelveArguments) {
  const auto library = platform::DynamicLibrary::Open(FAKE_DNSSD_LIBRARY, platform::DynamicLibrary::Search::Default);
  ASSERT_TRUE(library);
  void* ref = nullptr;
  EXPECT_EQ(RegisterServiceWith(library, &ref, ToNetworkOrder(12101)), -65540);
  const auto* call = static_cast<const Call*>(library.Get<const void* (*)()>("FakeDnsSdLastCall")());
  EXPECT_EQ(call->count, 1);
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
  // The reply callback tells the bridge when the service goes away; its
  // context stays null.
  EXPECT_FALSE(call->callbackNull);
  EXPECT_TRUE(call->contextNull);
}

TEST(ServiceAdvertisement, MissingLibraryOrFunctionIsUnknownError) {
  void* ref = nullptr;
  EXPECT_EQ(RegisterServiceWith(platform::DynamicLibrary(), &ref, ToNetworkOrder(12101)), kDnsSdUnknownError);
  // A system library without the function.
#ifdef _WIN32
  const char* const kSystemLibrary = "kernel32.dll";
#else
  const char* const kSystemLibrary = "libc.so.6";
#endif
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
  EXPECT_NE(RegisterService(&ref, ToNetworkOrder(12101)), 0);
}

}  // namespace
