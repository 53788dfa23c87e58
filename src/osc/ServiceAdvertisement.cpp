#include "osc/ServiceAdvertisement.h"

#include <chrono>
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
thread_local std::string tReplyName;

// The user's line names what is missing and what still works; the number
// goes only to the info log.
void LogNotAdvertised(bool libraryThere, std::int32_t error, std::uint16_t port) {
  const std::string consequence =
      ": the bridge is not advertised; apps can still reach it by address (this computer's"
      " address and UDP port " +
      std::to_string(FromNetworkOrder(port)) + ")";
  if (!libraryThere) {
    LogDegraded("dnssd",
                std::string("the DNS-SD library ") + QUORVANE_DNSSD_LIBRARY + " is not installed" + consequence);
    return;
  }
  LogDebug("DNS-SD: registration failed with error " + std::to_string(error));
  // Where the daemon is simply not started, the line says how to start it.
  const std::string start = platform::DnsSdDaemonStartCommand();
  const bool notRunning = error == -65537 || error == -65563;
  LogDegraded("dnssd", DnsSdErrorText(error, QUORVANE_DNSSD_DAEMON) + consequence + "; the bridge keeps trying" +
                           (notRunning && !start.empty() ? "; start it with: " + start : ""));
}

void OnRegisterReply(void*, std::uint32_t, std::int32_t errorCode, const char* name, const char*, const char*, void*) {
  tReplyError = errorCode;
  tReplyName = errorCode == 0 && name != nullptr ? name : "";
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

std::string DnsSdErrorText(std::int32_t error, const std::string& daemon) {
  switch (error) {
    // The compatibility library of Avahi answers every failure to reach its
    // daemon (or the system bus) with the unknown error.
    case -65537:  // Unknown
    case -65563:  // ServiceNotRunning
      return daemon + " is not running";
    case -65539:  // NoMemory
      return "the DNS-SD service is out of memory";
    case -65540:  // BadParam
    case -65549:  // Invalid
      return "the DNS-SD service does not accept the bridge's registration";
    case -65542:  // BadState
    case -65545:  // NotInitialized
      return "the DNS-SD service is not ready";
    case -65544:  // Unsupported
      return "the DNS-SD service does not support the bridge's registration";
    case -65547:  // AlreadyRegistered
    case -65548:  // NameConflict
      return "another service on the network already uses this computer's name";
    case -65550:  // Firewall
      return "a firewall keeps the DNS-SD service from the network";
    case -65551:  // Incompatible
      return "the DNS-SD library does not match the version of " + daemon;
    case -65553:  // Refused
    case -65555:  // NoAuth
      return daemon + " refuses registrations from this user";
    case -65562:  // Transient
      return "the DNS-SD service is busy";
    case -65568:  // Timeout
      return daemon + " does not answer";
    default:
      return daemon + " refused the registration";
  }
}

std::uint16_t FromNetworkOrder(std::uint16_t port) {
  unsigned char bytes[2];
  std::memcpy(bytes, &port, sizeof bytes);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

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
  lastError_ = firstResult_;
  if (firstResult_ == 0) {
    ++registrations_;
    advertised_ = true;
  } else {
    serviceRef = nullptr;
    LogNotAdvertised(api_.Register != nullptr, firstResult_, port_);
  }
  // Without the library there is nothing to keep up.
  if (api_.Register == nullptr) return;
  // Without a wake-up or a thread to spare it is registered once, never kept up.
  try {
    wait_ = std::make_unique<platform::DescriptorWait>();
  } catch (const std::exception&) {
    return;
  }
  worker_.SetStopWake([this] { wait_->Wake(); });
  worker_.Start([this] { Run(); });
}

ServiceAdvertiser::~ServiceAdvertiser() {
  worker_.Stop();
  worker_.Join();
  if (serviceRef && api_.RefDeallocate) api_.RefDeallocate(serviceRef);
}

bool ServiceAdvertiser::Register() {
  void* ref = nullptr;
  const std::int32_t result = RegisterServiceWith(api_, &ref, port_);
  lastError_ = result;
  if (result != 0) return false;
  serviceRef = ref;
  ++registrations_;
  advertised_ = true;
  return true;
}

std::string ServiceAdvertiser::advertisedName() const {
  std::lock_guard<std::mutex> guard(nameLock_);
  return name_;
}

void ServiceAdvertiser::Drop() {
  advertised_ = false;
  {
    std::lock_guard<std::mutex> guard(nameLock_);
    name_.clear();
  }
  if (api_.RefDeallocate) api_.RefDeallocate(serviceRef);
  serviceRef = nullptr;
}

void ServiceAdvertiser::Run() {
  using Result = platform::DescriptorWait::Result;
  const bool watchable = api_.RefSockFD && api_.ProcessResult && api_.RefDeallocate;
  while (!worker_.Stopping()) {
    if (serviceRef == nullptr) {
      if (!worker_.Pause(std::chrono::milliseconds(retryMs_))) return;
      if (!Register()) continue;
      LogInfo("advertised through DNS-SD again");
    }
    // A library that cannot report on its registration is left alone.
    if (!watchable) {
      worker_.WaitForStop();
      return;
    }
    const Result result = wait_->Wait(true, api_.RefSockFD(serviceRef), -1);
    if (result == Result::Woken || worker_.Stopping()) return;
    tReplyError = 0;
    tReplyName.clear();
    const std::int32_t processed = result == Result::Readable ? api_.ProcessResult(serviceRef) : kDnsSdUnknownError;
    if (processed == 0 && tReplyError == 0) {
      // The service picks the name (this computer's, with a number after a
      // conflict): only its reply says which one the apps list.
      if (!tReplyName.empty() && tReplyName != advertisedName()) {
        {
          std::lock_guard<std::mutex> guard(nameLock_);
          name_ = tReplyName;
        }
        LogInfo("advertised through DNS-SD as \"" + tReplyName + "\"");
      }
      continue;
    }
    LogInfo("DNS-SD reply: error " + std::to_string(processed != 0 ? processed : tReplyError));
    LogDegraded("dnssd-gone", "the DNS-SD service went away; the bridge is advertised again once it is back");
    lastError_ = processed != 0 ? processed : tReplyError;
    Drop();
  }
}
