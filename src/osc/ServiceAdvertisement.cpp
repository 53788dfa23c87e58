#include "osc/ServiceAdvertisement.h"

#include <cstring>
#include <string>

#include "hub/Log.h"
#include "platform/DnsSdLibrary.h"

namespace {

// The ABI of DNSServiceRegister (dns_sd.h), declared here so the core needs
// no OS header. DNSServiceRef is an opaque pointer.
using DNSServiceRegisterReply = void (*)(void* sdRef, std::uint32_t flags, std::int32_t errorCode, const char* name,
                                         const char* regtype, const char* domain, void* context);
using DNSServiceRegisterFunction = std::int32_t (*)(void** sdRef, std::uint32_t flags, std::uint32_t interfaceIndex,
                                                    const char* name, const char* regtype, const char* domain,
                                                    const char* host, std::uint16_t port, std::uint16_t txtLen,
                                                    const void* txtRecord, DNSServiceRegisterReply callBack,
                                                    void* context);

// Loaded on the first call, once even when first calls race; never unloaded,
// because the registration lives as long as the process.
const platform::DynamicLibrary& DnsSdLibrary() {
  static const auto* library = [] {
    platform::PrepareDnsSdLibrary();
    return new platform::DynamicLibrary(
        platform::DynamicLibrary::Open(QUORVANE_DNSSD_LIBRARY, platform::DynamicLibrary::Search::SystemOnly));
  }();
  return *library;
}

}  // namespace

std::int32_t RegisterServiceWith(const platform::DynamicLibrary& library, void** ref, std::uint16_t port) {
  if (!library) return kDnsSdUnknownError;
  const auto registerFunction = library.Get<DNSServiceRegisterFunction>("DNSServiceRegister");
  if (registerFunction == nullptr) return kDnsSdUnknownError;
  return registerFunction(ref, 0, 0, nullptr, kServiceType, nullptr, nullptr, port, 0, nullptr, nullptr, nullptr);
}

std::int32_t RegisterService(void** ref, std::uint16_t port) {
  const platform::DynamicLibrary& library = DnsSdLibrary();
  const std::int32_t result = RegisterServiceWith(library, ref, port);
  if (!library) {
    LogDegraded("dnssd", std::string("no DNS-SD: ") + QUORVANE_DNSSD_LIBRARY +
                             " is not installed, so apps cannot find the bridge by name; give them this computer's "
                             "address and port 12101");
  } else if (result != 0) {
    LogDegraded("dnssd", "no DNS-SD: the registration was refused (error " + std::to_string(result) +
                             "; is avahi-daemon running?), so apps cannot find the bridge by name; give them this "
                             "computer's address and port 12101");
  }
  return result;
}

std::uint16_t ToNetworkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
