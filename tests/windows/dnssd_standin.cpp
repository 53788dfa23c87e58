// A recording stand-in for the DNS-SD client library of a Windows machine,
// placed in the system directory of a test's Wine prefix. Each call of
// DNSServiceRegister appends one line with its arguments to the file named by
// QUORVANE_DNSSD_RECORD and returns the number in QUORVANE_DNSSD_RESULT (0
// when unset). The line names this library's own file, so a test sees which
// copy was loaded.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int gReference = 0;  // what the filled-in service reference points at

std::string Text(const char* text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "null"; }

std::string Pointer(const void* pointer) { return pointer != nullptr ? "set" : "null"; }

std::string ModulePath() {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&gReference), &self);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(self, path, sizeof path);
  return path;
}

}  // namespace

using DNSServiceRegisterReply = void (*)(void*, std::uint32_t, std::int32_t, const char*, const char*, const char*,
                                         void*);

extern "C" __declspec(dllexport) std::int32_t
    DNSServiceRegister(void** sdRef, std::uint32_t flags, std::uint32_t interfaceIndex, const char* name,
                       const char* regtype, const char* domain, const char* host, std::uint16_t port,
                       std::uint16_t txtLen, const void* txtRecord, DNSServiceRegisterReply callBack, void* context) {
  const char* result = std::getenv("QUORVANE_DNSSD_RESULT");
  const std::int32_t answer = result != nullptr ? static_cast<std::int32_t>(std::strtol(result, nullptr, 10)) : 0;
  const auto* portBytes = reinterpret_cast<const unsigned char*>(&port);
  char line[1024];
  std::snprintf(line, sizeof line,
                "ref=%s flags=%u interface=%u name=%s regtype=%s domain=%s host=%s port=%02x%02x txtLen=%u "
                "txtRecord=%s callBack=%s context=%s module=%s\n",
                Pointer(sdRef).c_str(), static_cast<unsigned>(flags), static_cast<unsigned>(interfaceIndex),
                Text(name).c_str(), Text(regtype).c_str(), Text(domain).c_str(), Text(host).c_str(), portBytes[0],
                portBytes[1], static_cast<unsigned>(txtLen), Pointer(txtRecord).c_str(),
                Pointer(reinterpret_cast<const void*>(callBack)).c_str(), Pointer(context).c_str(),
                ModulePath().c_str());
  if (const char* record = std::getenv("QUORVANE_DNSSD_RECORD")) {
    if (std::FILE* file = std::fopen(record, "ab")) {
      std::fputs(line, file);
      std::fclose(file);
    }
  }
  if (sdRef != nullptr) *sdRef = answer == 0 ? &gReference : nullptr;
  return answer;
}
