#include "osc/ServiceAdvertisement.h"

#include <cstring>
#include <exception>
#include <string>

#include "hub/Log.h"
#include "platform/DnsSdLibrary.h"

namespace {

// The reply of the registration in progress on this thread: the library
// calls it from inside DNSServiceProcessResult, on the thread that reads the
// replies, so the registration's context argument can stay null.
thread_local std::int32_t tReplyError = 0;

std::string NoDnsSdText(bool libraryThere, std::int32_t error) {
  const std::string consequence =
      ", so apps cannot find the bridge by name; give them this computer's address and port " + std::string("12101");
  if (!libraryThere) return std::string("no DNS-SD: ") + QUORVANE_DNSSD_LIBRARY + " is not installed" + consequence;
  return "no DNS-SD: the registration was refused (error " + std::to_string(error) +
         "; is avahi-daemon running? the bridge keeps trying)" + consequence;
}

void OnRegisterReply(void*, std::uint32_t, std::int32_t errorCode, const char*, const char*, const char*, void*) {
  tReplyError = errorCode;
}

DnsSdFunctions BindDnsSd(const platform::DynamicLibrary& library) {
  DnsSdFunctions api;
  if (!library) return api;
  api.Register = library.Get<DNSServiceRegisterFunction>("DNSServiceRegister");
  api.RefSockFD = library.Get<decltype(api.RefSockFD)>("DNSServiceRefSockFD");
  api.ProcessResult = library.Get<decltype(api.ProcessResult)>("DNSServiceProcessResult");
  api.RefDeallocate = library.Get<decltype(api.RefDeallocate)>("DNSServiceRefDeallocate");
  return api;
}

}  // namespace

// Loaded on the first call, once even when first calls race; never unloaded,
// because the registration lives as long as the process.
const DnsSdFunctions& SystemDnsSd() {
  struct Loaded {
    platform::DynamicLibrary library;
    DnsSdFunctions api;
  };
  static const Loaded* loaded = [] {
    platform::PrepareDnsSdLibrary();
    auto* bound = new Loaded{
        platform::DynamicLibrary::Open(QUORVANE_DNSSD_LIBRARY, platform::DynamicLibrary::Search::SystemOnly), {}};
    bound->api = BindDnsSd(bound->library);
    return bound;
  }();
  return loaded->api;
}

std::int32_t RegisterServiceWith(const DnsSdFunctions& api, void** ref, std::uint16_t port) {
  if (api.Register == nullptr) return kDnsSdUnknownError;
  return api.Register(ref, 0, 0, nullptr, kServiceType, nullptr, nullptr, port, 0, nullptr, OnRegisterReply, nullptr);
}

std::int32_t RegisterServiceWith(const platform::DynamicLibrary& library, void** ref, std::uint16_t port) {
  return RegisterServiceWith(BindDnsSd(library), ref, port);
}

std::int32_t RegisterService(void** ref, std::uint16_t port) { return RegisterServiceWith(SystemDnsSd(), ref, port); }

std::uint16_t ToNetworkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

ServiceAdvertiser::ServiceAdvertiser(const DnsSdFunctions& api, std::uint16_t port, int retryMs)
    : api_(api), port_(port), retryMs_(retryMs) {
  serviceRef = nullptr;
  firstResult_ = RegisterServiceWith(api_, &serviceRef, port_);
  if (firstResult_ == 0) {
    ++registrations_;
  } else {
    serviceRef = nullptr;
    LogDegraded("dnssd", NoDnsSdText(api_.Register != nullptr, firstResult_));
  }
  // Without the library there is nothing to keep up.
  if (api_.Register == nullptr) return;
  try {
    wait_ = std::make_unique<platform::DescriptorWait>();
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    // Registered once, never kept up: as without a thread to spare.
  }
}

ServiceAdvertiser::~ServiceAdvertiser() {
  stopping_.store(true);
  if (wait_) wait_->Wake();
  if (thread_.joinable()) thread_.join();
  if (serviceRef && api_.RefDeallocate) api_.RefDeallocate(serviceRef);
}

bool ServiceAdvertiser::Register() {
  void* ref = nullptr;
  if (RegisterServiceWith(api_, &ref, port_) != 0) return false;
  serviceRef = ref;
  ++registrations_;
  return true;
}

void ServiceAdvertiser::Drop() {
  if (api_.RefDeallocate) api_.RefDeallocate(serviceRef);
  serviceRef = nullptr;
}

void ServiceAdvertiser::Run() {
  using Result = platform::DescriptorWait::Result;
  const bool watchable = api_.RefSockFD && api_.ProcessResult && api_.RefDeallocate;
  while (!stopping_.load()) {
    if (serviceRef == nullptr) {
      if (wait_->Wait(false, 0, retryMs_) != Result::TimedOut) return;
      if (!Register()) continue;
      LogInfo("advertised through DNS-SD again");
    }
    // A library that cannot tell about its registration is left alone.
    if (!watchable) {
      wait_->Wait(false, 0, -1);
      return;
    }
    const Result result = wait_->Wait(true, api_.RefSockFD(serviceRef), -1);
    if (result == Result::Woken || stopping_.load()) return;
    tReplyError = 0;
    const std::int32_t processed = result == Result::Readable ? api_.ProcessResult(serviceRef) : kDnsSdUnknownError;
    if (processed == 0 && tReplyError == 0) continue;
    LogDegraded("dnssd-gone", "the DNS-SD service went away; the bridge is advertised again once it is back");
    Drop();
  }
}
