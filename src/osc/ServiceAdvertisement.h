// DNS-SD advertisement of the OSC service, through the platform's DNS-SD
// client library loaded at run time, so the bridge also runs without it.
// The registration is kept up: when the DNS-SD service goes away it is made
// again once the service is back, and one that fails at start is tried
// again until it succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DescriptorWait.h"
#include "platform/DynamicLibrary.h"
#include "platform/Worker.h"

constexpr char kServiceType[] = "_quorvanebridge._udp.";
// The DNS-SD API's code for an unknown error.
constexpr std::int32_t kDnsSdUnknownError = -65537;
// How long a failed or lost registration waits before the next try: soon
// after a daemon is back, and cheap while it is not.
constexpr int kReRegisterIntervalMs = 1000;

// The ABI of the DNS-SD functions used (dns_sd.h), declared here so the core
// needs no OS header. DNSServiceRef is an opaque pointer.
using DNSServiceRegisterReply = void (*)(void* sdRef, std::uint32_t flags, std::int32_t errorCode, const char* name,
                                         const char* regtype, const char* domain, void* context);
using DNSServiceRegisterFunction = std::int32_t (*)(void** sdRef, std::uint32_t flags, std::uint32_t interfaceIndex,
                                                    const char* name, const char* regtype, const char* domain,
                                                    const char* host, std::uint16_t port, std::uint16_t txtLen,
                                                    const void* txtRecord, DNSServiceRegisterReply callBack,
                                                    void* context);

struct DnsSdFunctions {
  DNSServiceRegisterFunction Register = nullptr;
  platform::NativeSocket (*RefSockFD)(void* sdRef) = nullptr;
  std::int32_t (*ProcessResult)(void* sdRef) = nullptr;
  void (*RefDeallocate)(void* sdRef) = nullptr;
};

// The platform's library, loaded on first use and never unloaded; functions
// it lacks stay null.
const DnsSdFunctions& SystemDnsSd();

// Registers the service on `port` (a 16-bit value already in network byte
// order) and stores the service reference in *ref. Returns the DNS-SD error
// code, 0 on success, kDnsSdUnknownError when the function is missing.
std::int32_t RegisterService(void** ref, std::uint16_t port);
std::int32_t RegisterServiceWith(const DnsSdFunctions& api, void** ref, std::uint16_t port);
// The same, against a library the caller has loaded.
std::int32_t RegisterServiceWith(const platform::DynamicLibrary& library, void** ref, std::uint16_t port);

// A port number in network byte order, as a 16-bit value in memory.
std::uint16_t ToNetworkOrder(std::uint16_t port);
std::uint16_t FromNetworkOrder(std::uint16_t port);

// What a DNS-SD error code means to a user, in words; `daemon` names the
// service that answers registrations on this platform.
std::string DnsSdErrorText(std::int32_t error, const std::string& daemon);

// Owns the registration: the first is made by the constructor, on the
// caller's thread; a thread of its own then reads the service's replies and
// registers again after a failure or a loss, every `retryMs`.
class ServiceAdvertiser {
 public:
  ServiceAdvertiser(const DnsSdFunctions& api, std::uint16_t port, int retryMs = kReRegisterIntervalMs);
  ~ServiceAdvertiser();
  ServiceAdvertiser(const ServiceAdvertiser&) = delete;
  ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

  // What the first registration returned.
  std::int32_t firstResult() const { return firstResult_; }
  // How many registrations have succeeded so far.
  int registrations() const { return registrations_.load(); }
  // Whether the service is registered right now, and the last error when not.
  bool advertised() const { return advertised_.load(); }
  std::int32_t lastError() const { return lastError_.load(); }
  bool libraryThere() const { return api_.Register != nullptr; }
  // The name the DNS-SD service registered it under, once it has said so;
  // empty until then and while not advertised.
  std::string advertisedName() const;

 private:
  void Run();
  bool Register();
  void Drop();

  const DnsSdFunctions api_;
  const std::uint16_t port_;
  const int retryMs_;
  void* serviceRef = nullptr;  // the constructor's, then the thread's
  std::int32_t firstResult_ = kDnsSdUnknownError;
  std::atomic<int> registrations_{0};
  std::atomic<bool> advertised_{false};
  std::atomic<std::int32_t> lastError_{0};
  mutable std::mutex nameLock_;
  std::string name_;
  std::unique_ptr<platform::DescriptorWait> wait_;
  platform::Worker worker_;
};
