#include "platform/win32/ControlChannel.h"

#include <bcrypt.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/Worker.h"

namespace platform {
namespace {

std::atomic<ControlHandler> gHandler{nullptr};

// WM_COPYDATA tags: a request, the bridge's question whether the window it
// names made it, a piece of its reply, the reply's end.
constexpr ULONG_PTR kRequestTag = 0x51565251;
constexpr ULONG_PTR kConfirmTag = 0x51565243;
constexpr ULONG_PTR kReplyTag = 0x51565250;
constexpr ULONG_PTR kReplyEndTag = 0x51565245;
// A request line is short; a longer one is cut here and refused by the parser.
constexpr DWORD kMaxRequestBytes = 256;
// A monitor and a few status requests at once; more is not a person asking.
constexpr std::size_t kMaxRequests = 8;
constexpr UINT kReplyWaitMs = 2000;
constexpr UINT kRequestWaitMs = 5000;
// How often the asker looks whether the bridge is still there.
constexpr UINT kWatchMs = 200;
constexpr char kReplyClassName[] = "Quorvane Bridge Reply Window";

// WM_COPYDATA says nothing true of its sender: wParam is whatever window the
// sender names. So a request begins with a secret of the asker's, which only
// the bridge learns (the asker sends it only to a window of its own user),
// and every message between the two carries it. The bridge answers only
// once the named window has shown that it knows the secret (its answer to a
// fresh number of the bridge's, combined with the secret), and the asker
// takes only pieces that carry it.
constexpr std::size_t kSecretBytes = 16;
using Secret = std::string;

bool RandomBytes(void* into, std::size_t count) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(into), static_cast<ULONG>(count),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// What the asker answers to the bridge's `challenge`: no window that merely
// accepts every WM_COPYDATA gives it.
DWORD_PTR ConfirmationOf(const Secret& secret, DWORD_PTR challenge) {
  DWORD_PTR key = 0;
  std::memcpy(&key, secret.data() + secret.size() - sizeof key, sizeof key);
  return key ^ challenge;
}

// The account a process runs under, as its token's user SID.
std::vector<unsigned char> ProcessUser(HANDLE process) {
  std::vector<unsigned char> user;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* tokenUser = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = ::GetLengthSid(tokenUser->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(tokenUser->User.Sid);
    user.assign(sid, sid + length);
  }
  ::CloseHandle(token);
  return user;
}

std::string AccountName(const std::vector<unsigned char>& sid) {
  if (sid.empty()) return "an account this process cannot see";
  PSID id = const_cast<unsigned char*>(sid.data());
  char name[256];
  char domain[256];
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (::LookupAccountSidA(nullptr, id, name, &nameSize, domain, &domainSize, &use)) {
    return domainSize != 0 ? std::string(domain) + "\\" + name : std::string(name);
  }
  return "an account that has no name here";
}

// What the window's procedure answered (for a piece, TRUE when it took it);
// 0 when it could not be reached in time.
DWORD_PTR SendPiece(HWND from, HWND to, ULONG_PTR tag, const Secret& secret, std::string_view text) {
  const std::string carried = secret + std::string(text);
  COPYDATASTRUCT data{};
  data.dwData = tag;
  data.cbData = static_cast<DWORD>(carried.size());
  data.lpData = const_cast<char*>(carried.data());
  DWORD_PTR result = 0;
  if (::SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG, kReplyWaitMs, &result) == 0)
    return 0;
  return result;
}

class WindowReply : public ControlReply {
 public:
  WindowReply(HWND window, HWND asker, const Secret& secret, Worker& worker)
      : window_(window), asker_(asker), secret_(secret), worker_(worker) {}
  bool Write(std::string_view text) override {
    return !worker_.Stopping() && SendPiece(window_, asker_, kReplyTag, secret_, text) != 0;
  }
  bool StillWanted(int timeoutMs) override {
    return worker_.Pause(std::chrono::milliseconds(timeoutMs)) && ::IsWindow(asker_) != FALSE;
  }

 private:
  HWND window_;
  HWND asker_;
  const Secret& secret_;
  Worker& worker_;
};

// Each request is answered on a worker of its own: a monitor runs for as
// long as its asker wants, and the window thread must go on with the tray. The
// finished ones are joined when the next request comes; the rest when the
// process ends.
struct Request {
  Worker worker;
  std::atomic<bool> done{false};
};
std::mutex gRequestsLock;
std::list<std::unique_ptr<Request>> gRequests;  // under gRequestsLock

bool StartRequest(HWND window, HWND asker, Secret secret, ControlHandler handler, std::string request) {
  std::lock_guard<std::mutex> hold(gRequestsLock);
  for (auto it = gRequests.begin(); it != gRequests.end();) {
    if ((*it)->done.load()) {
      (*it)->worker.Join();
      it = gRequests.erase(it);
    } else {
      ++it;
    }
  }
  if (gRequests.size() >= kMaxRequests) return false;
  auto entry = std::make_unique<Request>();
  Request* self = entry.get();
  if (!self->worker.Start([self, window, asker, handler, secret = std::move(secret), request = std::move(request)] {
        // Asked from the worker, not the window thread, which must not wait
        // on an asker that takes its time.
        DWORD_PTR challenge = 0;
        const bool drawn = RandomBytes(&challenge, sizeof challenge);
        const DWORD_PTR expected = ConfirmationOf(secret, challenge);
        if (drawn && expected != 0 &&
            SendPiece(window, asker, kConfirmTag, secret,
                      std::string_view(reinterpret_cast<const char*>(&challenge), sizeof challenge)) == expected) {
          WindowReply reply(window, asker, secret, self->worker);
          handler(request, reply);
          SendPiece(window, asker, kReplyEndTag, secret, {});
        }
        self->done.store(true);
      })) {
    return false;
  }
  gRequests.push_back(std::move(entry));
  return true;
}

// The asker's side: its window gets the reply's pieces.
struct Asking {
  const std::function<bool(std::string_view)>* onReply = nullptr;
  HWND bridge = nullptr;
  Secret secret;
  int pieceWaitMs = -1;
  ULONGLONG lastHeard = 0;  // GetTickCount64 of the request or the last piece
  bool answered = false;
  bool done = false;
  bool timedOut = false;
};
thread_local Asking* tAsking = nullptr;

// Only what carries this request's secret is taken, whatever window the
// sender names in wParam.
bool CarriesSecret(const COPYDATASTRUCT* data, const Secret& secret) {
  return data != nullptr && data->cbData >= secret.size() && !secret.empty() &&
         std::memcmp(data->lpData, secret.data(), secret.size()) == 0;
}

LRESULT CALLBACK ReplyProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Asking* asking = tAsking;
  if (asking != nullptr && message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!CarriesSecret(data, asking->secret) || asking->done) return FALSE;
    asking->lastHeard = ::GetTickCount64();
    const std::string_view text(static_cast<const char*>(data->lpData) + asking->secret.size(),
                                data->cbData - asking->secret.size());
    if (data->dwData == kConfirmTag) {
      DWORD_PTR challenge = 0;
      if (text.size() != sizeof challenge) return FALSE;
      std::memcpy(&challenge, text.data(), sizeof challenge);
      return static_cast<LRESULT>(ConfirmationOf(asking->secret, challenge));
    }
    if (data->dwData == kReplyTag) {
      asking->answered = true;
      if (!(*asking->onReply)(text)) asking->done = true;
    } else if (data->dwData == kReplyEndTag) {
      asking->done = true;
    }
    if (asking->done) ::PostMessageA(window, WM_NULL, 0, 0);
    return asking->done ? FALSE : TRUE;
  }
  if (asking != nullptr && message == WM_TIMER) {
    if (!::IsWindow(asking->bridge)) asking->done = true;
    if (asking->pieceWaitMs >= 0 &&
        ::GetTickCount64() - asking->lastHeard > static_cast<ULONGLONG>(asking->pieceWaitMs)) {
      asking->done = true;
      asking->timedOut = true;
    }
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

bool MakeSecret(Secret& secret) {
  secret.assign(kSecretBytes, '\0');
  return RandomBytes(secret.data(), secret.size());
}

}  // namespace

bool WindowOfThisUser(HWND window, DWORD* processId, std::string* account) {
  DWORD process = 0;
  if (::GetWindowThreadProcessId(window, &process) == 0) return false;
  if (processId != nullptr) *processId = process;
  std::vector<unsigned char> theirs;
  if (HANDLE other = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process)) {
    theirs = ProcessUser(other);
    ::CloseHandle(other);
  }
  const std::vector<unsigned char> ours = ProcessUser(::GetCurrentProcess());
  if (!ours.empty() && theirs == ours) return true;
  if (account != nullptr) *account = AccountName(theirs);
  return false;
}

HWND FindWindowOfThisUser(const char* className, const char* title) {
  for (HWND window = ::FindWindowExA(nullptr, nullptr, className, title); window != nullptr;
       window = ::FindWindowExA(nullptr, window, className, title)) {
    if (WindowOfThisUser(window, nullptr, nullptr)) return window;
  }
  return nullptr;
}

void SetControlHandler(ControlHandler handler) { gHandler.store(handler); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool AnswerControlCopyData(HWND window, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr || data->dwData != kRequestTag) return false;
  result = FALSE;
  // The named window is only a claim: of this user, and then asked (on the
  // request's worker) whether it knows the request's secret.
  const HWND asker = reinterpret_cast<HWND>(wParam);
  const ControlHandler handler = gHandler.load();
  if (handler == nullptr || !::IsWindow(asker) || !WindowOfThisUser(asker, nullptr, nullptr)) return true;
  if (data->cbData < kSecretBytes) return true;
  const char* bytes = static_cast<const char*>(data->lpData);
  Secret secret(bytes, kSecretBytes);
  const DWORD lineBytes = data->cbData - kSecretBytes;
  std::string request(bytes + kSecretBytes, lineBytes < kMaxRequestBytes ? lineBytes : 0);
  result = StartRequest(window, asker, std::move(secret), handler, std::move(request)) ? TRUE : FALSE;
  return true;
}

AskResult AskMessageWindow(const char* className, const char* title, const std::string& request,
                           const std::function<bool(std::string_view)>& onReply, int pieceWaitMs) {
  const HWND bridge = FindWindowOfThisUser(className, title);
  if (bridge == nullptr) return AskResult::NotRunning;
  Secret secret;
  if (!MakeSecret(secret)) return AskResult::Refused;
  WNDCLASSEXA replyClass{};
  replyClass.cbSize = sizeof replyClass;
  replyClass.lpfnWndProc = ReplyProcedure;
  replyClass.hInstance = ::GetModuleHandleA(nullptr);
  replyClass.lpszClassName = kReplyClassName;
  ::RegisterClassExA(&replyClass);
  const HWND window =
      ::CreateWindowExA(0, kReplyClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, replyClass.hInstance, nullptr);
  if (window == nullptr) return AskResult::Refused;
  Asking asking;
  asking.onReply = &onReply;
  asking.bridge = bridge;
  asking.secret = secret;
  asking.pieceWaitMs = pieceWaitMs;
  asking.lastHeard = ::GetTickCount64();
  tAsking = &asking;
  ::SetTimer(window, 1, kWatchMs, nullptr);
  const std::string carried = secret + request;
  COPYDATASTRUCT data{};
  data.dwData = kRequestTag;
  data.cbData = static_cast<DWORD>(carried.size());
  data.lpData = const_cast<char*>(carried.data());
  DWORD_PTR accepted = 0;
  const bool sent =
      ::SendMessageTimeoutA(bridge, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG, kRequestWaitMs, &accepted) != 0;
  asking.lastHeard = ::GetTickCount64();
  if (sent && accepted != 0) {
    MSG message;
    while (!asking.done && ::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
  }
  tAsking = nullptr;
  ::DestroyWindow(window);
  if (!sent) return AskResult::NoAnswer;
  if (accepted == 0) return AskResult::Refused;
  if (asking.timedOut) return AskResult::NoAnswer;
  return asking.answered ? AskResult::Answered : AskResult::Refused;
}

}  // namespace platform
