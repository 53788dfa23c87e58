#include "platform/Http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/win32/WideText.h"

namespace platform {

namespace {

constexpr DWORD kNetworkTimeoutMs = 10'000;
constexpr std::size_t kMaxResponseBytes = 4096;

// The one request that a cancel has to reach. Never destroyed, so that a
// cancel during process exit still finds it.
struct ActiveRequest {
  std::mutex lock;
  bool cancelled = false;
  HINTERNET inFlight = nullptr;
};

ActiveRequest& Active() {
  static ActiveRequest* active = new ActiveRequest;
  return *active;
}

struct Handle {
  HINTERNET value = nullptr;
  explicit Handle(HINTERNET h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value) ::WinHttpCloseHandle(value);
  }
  HINTERNET Release() {
    HINTERNET h = value;
    value = nullptr;
    return h;
  }
  explicit operator bool() const { return value != nullptr; }
};

bool IsSafeHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool Register(HINTERNET request) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  if (active.cancelled) return false;
  active.inFlight = request;
  return true;
}

// False when a cancel closed the request meanwhile; the handle is then gone.
bool Unregister(HINTERNET request) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  if (active.inFlight != request) return false;
  active.inFlight = nullptr;
  return true;
}

HINTERNET OpenSession() {
  // The system's proxy set-up (automatic detection and the user's settings);
  // systems without automatic selection fall back to the configured proxy.
  HINTERNET session = ::WinHttpOpen(L"Quorvane Bridge", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(L"Quorvane Bridge", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return session;
}

}  // namespace

std::uint32_t HttpPostJson(const std::string& url, const std::string& appKey, const std::string& body,
                           std::string& responseBody) {
  if (!IsSafeHeaderValue(appKey) || body.size() > MAXDWORD) return 0;
  const std::wstring wideUrl = win32::Utf8ToWide(url);
  if (wideUrl.empty()) return 0;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  // Demands a scheme, and only http or https come through it.
  if (!::WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return 0;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return 0;
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return 0;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object;
  if (parts.lpszUrlPath) object.append(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle session(OpenSession());
  if (!session) return 0;
  ::WinHttpSetTimeouts(session.value, kNetworkTimeoutMs, kNetworkTimeoutMs, kNetworkTimeoutMs, kNetworkTimeoutMs);
  Handle connection(::WinHttpConnect(session.value, host.c_str(), parts.nPort, 0));
  if (!connection) return 0;
  Handle request(::WinHttpOpenRequest(connection.value, L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return 0;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // The wait for the answer's headers has a limit of its own, which is not
  // the receive time-out: a server that never answers must not hold the
  // sender for ever.
  DWORD responseTimeout = kNetworkTimeoutMs;
  ::WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof responseTimeout);

  const std::wstring headers = L"Content-Type: application/json\r\nApp-Key: " + win32::Utf8ToWide(appKey);

  // From here on a cancel may close the request handle from another thread.
  HINTERNET sending = request.Release();
  if (!Register(sending)) {
    ::WinHttpCloseHandle(sending);
    return 0;
  }
  DWORD status = 0;
  const auto length = static_cast<DWORD>(body.size());
  const bool answered = ::WinHttpSendRequest(sending, headers.c_str(), static_cast<DWORD>(headers.size()),
                                             const_cast<char*>(body.data()), length, length, 0) &&
                        ::WinHttpReceiveResponse(sending, nullptr);
  if (!answered) responseBody = "WinHTTP error " + std::to_string(::GetLastError());
  if (answered) {
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(sending, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      status = 0;
    }
  }
  // A 2xx body is never read; any other body only up to the limit. A status
  // stays valid when only the reading of the body fails.
  if (status != 0 && (status < 200 || status > 299)) {
    char chunk[1024];
    while (responseBody.size() < kMaxResponseBytes) {
      DWORD read = 0;
      const DWORD wanted = static_cast<DWORD>(std::min(sizeof chunk, kMaxResponseBytes - responseBody.size()));
      if (!::WinHttpReadData(sending, chunk, wanted, &read) || read == 0) break;
      responseBody.append(chunk, read);
    }
  }
  if (!Unregister(sending)) {
    responseBody.clear();
    return 0;  // cancelled: whatever arrived does not count
  }
  ::WinHttpCloseHandle(sending);
  return status;
}

void SetHttpRequestsCancelled(bool cancelled) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  active.cancelled = cancelled;
  if (cancelled && active.inFlight != nullptr) {
    // Makes the blocked call on the sender thread return with a failure.
    ::WinHttpCloseHandle(active.inFlight);
    active.inFlight = nullptr;
  }
}

}  // namespace platform
