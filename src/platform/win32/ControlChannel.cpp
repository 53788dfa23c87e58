#include "platform/win32/ControlChannel.h"

#include <atomic>
#include <chrono>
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

// WM_COPYDATA tags: a request, a piece of its reply, the reply's end.
constexpr ULONG_PTR kRequestTag = 0x51565251;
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

// Windows of other sessions are out of reach already; this refuses another
// account's process on the same desktop too.
bool OfSameUser(HWND window) {
  DWORD processId = 0;
  if (::GetWindowThreadProcessId(window, &processId) == 0) return false;
  HANDLE other = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (other == nullptr) return false;
  const std::vector<unsigned char> theirs = ProcessUser(other);
  ::CloseHandle(other);
  const std::vector<unsigned char> ours = ProcessUser(::GetCurrentProcess());
  return !ours.empty() && theirs == ours;
}

bool SendPiece(HWND from, HWND to, ULONG_PTR tag, std::string_view text) {
  COPYDATASTRUCT data{};
  data.dwData = tag;
  data.cbData = static_cast<DWORD>(text.size());
  data.lpData = const_cast<char*>(text.data());
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&data),
                               SMTO_ABORTIFHUNG, kReplyWaitMs, &result) != 0 &&
         result != 0;
}

class WindowReply : public ControlReply {
 public:
  WindowReply(HWND window, HWND asker, Worker& worker) : window_(window), asker_(asker), worker_(worker) {}
  bool Write(std::string_view text) override {
    return !worker_.Stopping() && SendPiece(window_, asker_, kReplyTag, text);
  }
  bool StillWanted(int timeoutMs) override {
    return worker_.Pause(std::chrono::milliseconds(timeoutMs)) && ::IsWindow(asker_) != FALSE;
  }

 private:
  HWND window_;
  HWND asker_;
  Worker& worker_;
};

// Each request is answered on a worker of its own: a monitor runs for as
// long as its asker wants, and the window thread must go on with MIDI. The
// finished ones are joined when the next request comes; the rest when the
// process ends.
struct Request {
  Worker worker;
  std::atomic<bool> done{false};
};
std::mutex gRequestsLock;
std::list<std::unique_ptr<Request>> gRequests;  // under gRequestsLock

bool StartRequest(HWND window, HWND asker, ControlHandler handler, std::string request) {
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
  if (!self->worker.Start([self, window, asker, handler, request = std::move(request)] {
        WindowReply reply(window, asker, self->worker);
        handler(request, reply);
        SendPiece(window, asker, kReplyEndTag, {});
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
  bool answered = false;
  bool done = false;
};
thread_local Asking* tAsking = nullptr;

LRESULT CALLBACK ReplyProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Asking* asking = tAsking;
  if (asking != nullptr && message == WM_COPYDATA && reinterpret_cast<HWND>(wParam) == asking->bridge) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data->dwData == kReplyTag && !asking->done) {
      asking->answered = true;
      if (!(*asking->onReply)(std::string_view(static_cast<const char*>(data->lpData), data->cbData)))
        asking->done = true;
    } else if (data->dwData == kReplyEndTag) {
      asking->done = true;
    }
    if (asking->done) ::PostMessageA(window, WM_NULL, 0, 0);
    return asking->done ? FALSE : TRUE;
  }
  if (asking != nullptr && message == WM_TIMER && !::IsWindow(asking->bridge)) {
    asking->done = true;
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

void SetControlHandler(ControlHandler handler) { gHandler.store(handler); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool AnswerControlCopyData(HWND window, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr || data->dwData != kRequestTag) return false;
  result = FALSE;
  const HWND asker = reinterpret_cast<HWND>(wParam);
  const ControlHandler handler = gHandler.load();
  if (handler == nullptr || !::IsWindow(asker) || !OfSameUser(asker)) return true;
  std::string request(static_cast<const char*>(data->lpData), data->cbData < kMaxRequestBytes ? data->cbData : 0);
  result = StartRequest(window, asker, handler, std::move(request)) ? TRUE : FALSE;
  return true;
}

AskResult AskMessageWindow(const char* className, const char* title, const std::string& request,
                           const std::function<bool(std::string_view)>& onReply) {
  const HWND bridge = ::FindWindowA(className, title);
  if (bridge == nullptr) return AskResult::NotRunning;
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
  tAsking = &asking;
  ::SetTimer(window, 1, kWatchMs, nullptr);
  COPYDATASTRUCT data{};
  data.dwData = kRequestTag;
  data.cbData = static_cast<DWORD>(request.size());
  data.lpData = const_cast<char*>(request.data());
  DWORD_PTR accepted = 0;
  const bool sent =
      ::SendMessageTimeoutA(bridge, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG, kRequestWaitMs, &accepted) != 0;
  if (sent && accepted != 0) {
    MSG message;
    while (!asking.done && ::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
  }
  tAsking = nullptr;
  ::DestroyWindow(window);
  if (!sent || accepted == 0) return AskResult::Refused;
  return asking.answered ? AskResult::Answered : AskResult::Refused;
}

}  // namespace platform
