#include "osc/ServiceAdvertisement.h"

#include <cstring>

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
  static const auto* library = new platform::DynamicLibrary(
      platform::DynamicLibrary::Open(QUORVANE_DNSSD_LIBRARY, platform::DynamicLibrary::Search::SystemOnly));
  return *library;
}

}  // namespace

std::int32_t RegisterServiceWith(const platform::DynamicLibrary& library, void** ref, std::uint16_t port) {
  if (!library) return kDnsSdUnknownError;
  const auto registerFunction = library.Get<DNSServiceRegisterFunction>("DNSServiceRegister");
  if (registerFunction == nullptr) return kDnsSdUnknownError;
  return registerFunction(ref, 0, 0, nullptr, kServiceType, nullptr, nullptr, port, 0, nullptr, nullptr, nullptr);
}

std::int32_t RegisterService(void** ref, std::uint16_t port) { return RegisterServiceWith(DnsSdLibrary(), ref, port); }

std::uint16_t ToNetworkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
