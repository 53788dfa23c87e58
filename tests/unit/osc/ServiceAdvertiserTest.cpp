// The advertiser's loop against a DNS-SD service faked in this process, whose
// sockets are pipes (POSIX only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "osc/ServiceAdvertisement.h"

namespace {

// A DNS-SD service in this process: registrations succeed while it is
// "up", each gets a pipe whose read end is its socket, and a byte written
// into the pipe is a reply that ProcessResult hands to the callback.
struct FakeService {
  // Guards the fields below, which the advertiser's loop changes through the fake functions while
  // the test reads them. The tests therefore take it even to look at a counter.
  std::mutex mutex;
  bool up = false;
  std::int32_t replyError = 0;
  int registerCalls = 0;
  int deallocations = 0;
  DNSServiceRegisterReply callback = nullptr;
  int pipe[2] = {-1, -1};
} gService;

std::int32_t FakeRegister(void** ref, std::uint32_t, std::uint32_t, const char*, const char*, const char*, const char*,
                          std::uint16_t, std::uint16_t, const void*, DNSServiceRegisterReply callback, void*) {
  std::lock_guard<std::mutex> hold(gService.mutex);
  // Counted before the check of up, so refused attempts count as well; the tests use this to see
  // that the advertiser keeps trying.
  ++gService.registerCalls;
  if (!gService.up) return -65537;
  gService.callback = callback;
  if (::pipe2(gService.pipe, O_CLOEXEC) != 0) return -65537;
  *ref = &gService;
  return 0;
}
platform::NativeSocket FakeSockFD(void*) {
  std::lock_guard<std::mutex> hold(gService.mutex);
  return gService.pipe[0];
}
std::int32_t FakeProcessResult(void*) {
  char byte = 0;
  // Takes exactly one byte, so one reply written gives one callback, and the socket is readable
  // again only if another reply waits.
  if (::read(gService.pipe[0], &byte, 1) != 1) return -65537;
  std::lock_guard<std::mutex> hold(gService.mutex);
  // Runs with the mutex held. The callback must not call back into these fakes, which would lock
  // the same mutex a second time.
  gService.callback(&gService, 0, gService.replyError, "host", kServiceType, "local.", nullptr);
  return 0;
}
void FakeDeallocate(void*) {
  std::lock_guard<std::mutex> hold(gService.mutex);
  ++gService.deallocations;
  ::close(gService.pipe[0]);
  ::close(gService.pipe[1]);
  // Marks the pipe as gone, so a Reply after this fails at its write and can't reach a reused
  // descriptor.
  gService.pipe[0] = gService.pipe[1] = -1;
}

DnsSdFunctions FakeApi() {
  DnsSdFunctions api;
  api.Register = FakeRegister;
  api.RefSockFD = FakeSockFD;
  api.ProcessResult = FakeProcessResult;
  api.RefDeallocate = FakeDeallocate;
  return api;
}

// Returns as soon as the predicate holds, so the ten seconds are spent only on a failure. Call it
// without holding gService.mutex, since the predicates lock it themselves.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Leaves the pipe and the callback alone: they belong to a registration, so the advertiser of the
// earlier test must be gone by now.
void ResetService(bool up) {
  std::lock_guard<std::mutex> hold(gService.mutex);
  gService.up = up;
  gService.replyError = 0;
  gService.registerCalls = 0;
  gService.deallocations = 0;
}

void Reply(std::int32_t error) {
  std::lock_guard<std::mutex> hold(gService.mutex);
  // Set before the byte is written, so the loop can't wake up to the old value. There is one slot
  // and no queue: a second Reply before the first is read changes the error of both.
  gService.replyError = error;
  ASSERT_EQ(::write(gService.pipe[1], "r", 1), 1);
}

TEST(ServiceAdvertiser, RegistersOnceTheServiceAppears) {
  ResetService(false);
  ServiceAdvertiser advertiser(FakeApi(), ToNetworkOrder(12101), 5);
  EXPECT_NE(advertiser.firstResult(), 0);
  EXPECT_TRUE(Eventually([] {
    std::lock_guard<std::mutex> hold(gService.mutex);
    // The first attempt and at least two more, which proves that a refusal does not end the loop.
    return gService.registerCalls >= 3;
  }));
  // Counts successes, not attempts, so it is still 0 after three refusals.
  EXPECT_EQ(advertiser.registrations(), 0);
  {
    std::lock_guard<std::mutex> hold(gService.mutex);
    gService.up = true;
  }
  EXPECT_TRUE(Eventually([&] { return advertiser.registrations() == 1; }));
}

TEST(ServiceAdvertiser, AReplyThatReportsTroubleRegistersAgain) {
  ResetService(true);
  ServiceAdvertiser advertiser(FakeApi(), ToNetworkOrder(12101), 5);
  EXPECT_EQ(advertiser.firstResult(), 0);
  Reply(0);  // established: nothing to do
  {
    std::lock_guard<std::mutex> hold(gService.mutex);
    // The service goes down before the bad reply is sent; otherwise the advertiser could register
    // again at once and the refused attempts awaited below might never come.
    gService.up = false;
  }
  Reply(-65563);  // the service is not running any more
  EXPECT_TRUE(Eventually([] {
    std::lock_guard<std::mutex> hold(gService.mutex);
    // One successful registration plus two refused ones make three calls. The refused ones gave no
    // handle, so just the first is deallocated.
    return gService.deallocations == 1 && gService.registerCalls >= 3;
  }));
  EXPECT_EQ(advertiser.registrations(), 1);
  {
    std::lock_guard<std::mutex> hold(gService.mutex);
    gService.up = true;
  }
  EXPECT_TRUE(Eventually([&] { return advertiser.registrations() == 2; }));
}

TEST(ServiceAdvertiser, StopsAtOnceWhileWaiting) {
  ResetService(true);
  const auto started = std::chrono::steady_clock::now();
  { ServiceAdvertiser advertiser(FakeApi(), ToNetworkOrder(12101)); }
  // The default interval is the limit: a destructor that slept through a whole one would exceed
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kReRegisterIntervalMs));
  std::lock_guard<std::mutex> hold(gService.mutex);
  // The destructor must also have released the registration, exactly once, by the time it returns.
  EXPECT_EQ(gService.deallocations, 1);
}

}  // namespace
