// A stand-in for the DNS-SD client library that records the arguments of
// the one call the bridge makes.
#include <cstdint>
#include <string>

namespace {
// Record of the latest call, with count running over all calls. The 99 defaults are there because
// 0 is a value a caller may well pass: a field still at 99 was not written.
struct Call {
  int count = 0;
  void** ref = nullptr;
  std::uint32_t flags = 99, interfaceIndex = 99;
  bool nameNull = false, domainNull = false, hostNull = false, txtNull = false, callbackNull = false,
       contextNull = false;
  std::string regtype;
  std::uint16_t port = 0, txtLen = 99;
} gCall;
int gDummy;
}  // namespace

extern "C" {

// C linkage and default visibility keep the plain name findable from outside the library, even in
// a build that hides symbols.
__attribute__((visibility("default"))) std::int32_t DNSServiceRegister(void** sdRef, std::uint32_t flags,
                                                                       std::uint32_t interfaceIndex, const char* name,
                                                                       const char* regtype, const char* domain,
                                                                       const char* host, std::uint16_t port,
                                                                       std::uint16_t txtLen, const void* txtRecord,
                                                                       void* callBack, void* context) {
  ++gCall.count;
  gCall.ref = sdRef;
  gCall.flags = flags;
  gCall.interfaceIndex = interfaceIndex;
  gCall.nameNull = name == nullptr;
  // The text is copied, so it stays readable after the caller's buffer is gone; a null pointer
  // must not reach std::string.
  gCall.regtype = regtype ? regtype : "(null)";
  gCall.domainNull = domain == nullptr;
  gCall.hostNull = host == nullptr;
  gCall.port = port;
  gCall.txtLen = txtLen;
  gCall.txtNull = txtRecord == nullptr;
  gCall.callbackNull = callBack == nullptr;
  gCall.contextNull = context == nullptr;
  *sdRef = &gDummy;
  return -65540;  // something the caller must pass on unchanged
}

// Call is local to this source, so a reader has to view the pointer through a struct of the same
// layout.
__attribute__((visibility("default"))) const void* FakeDnsSdLastCall() { return &gCall; }
}
