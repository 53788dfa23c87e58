#include "platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace platform {

namespace {

constexpr long kNetworkTimeoutMs = 10'000;
constexpr int kStallCheckMs = 250;
constexpr std::size_t kMaxResponseBytes = 4096;

// The one request that a cancel has to reach. Never destroyed, so that a
// cancel during process exit still finds it.
struct ActiveRequest {
  std::mutex lock;
  bool cancelled = false;
  CURLM* inFlight = nullptr;
};

ActiveRequest& Active() {
  static ActiveRequest* active = new ActiveRequest;
  return *active;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Keeps the easy handle attached to the multi handle for one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  explicit operator bool() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

struct ResponseSink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
};

// A 2xx body is never read; any other body only up to the limit. Returning
// less than was offered ends the transfer, after the status has arrived.
std::size_t WriteResponse(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t offered = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return 0;
  const std::size_t room = kMaxResponseBytes - std::min(kMaxResponseBytes, sink->body->size());
  sink->body->append(data, std::min(room, offered));
  return sink->body->size() >= kMaxResponseBytes ? 0 : offered;
}

// Demands a scheme (no guessing): a URL without one never reaches the network.
Url ParseUrl(const std::string& text) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return nullptr;
  const std::string value = scheme;
  curl_free(scheme);
  if (value != "http" && value != "https") return nullptr;
  return url;
}

bool IsSafeHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool Register(CURLM* multi) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  if (active.cancelled) return false;
  active.inFlight = multi;
  return true;
}

// False when a cancel took the request away meanwhile.
bool IsStillRegistered(CURLM* multi) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  return active.inFlight == multi;
}

bool Unregister(CURLM* multi) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  if (active.inFlight != multi) return false;
  active.inFlight = nullptr;
  return true;
}

struct Progress {
  curl_off_t sent = 0;
  curl_off_t received = 0;
  long headerBytes = 0;
  bool operator==(const Progress&) const = default;
};

Progress ReadProgress(CURL* easy) {
  Progress progress;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &progress.sent);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &progress.received);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &progress.headerBytes);
  return progress;
}

enum class Outcome { Finished, Stalled, Cancelled, Failed };

// Runs the transfer until it ends, moves no byte either way for 10 s, or a
// cancel arrives. libcurl's own low-speed limit averages over several
// seconds and so fires late; this counts from the last byte.
Outcome RunTransfer(CURLM* multi, CURL* easy) {
  using Clock = std::chrono::steady_clock;
  Progress seen = ReadProgress(easy);
  Clock::time_point lastProgress = Clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return Outcome::Failed;
    if (running == 0) return Outcome::Finished;
    const Progress now = ReadProgress(easy);
    if (!(now == seen)) {
      seen = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= std::chrono::milliseconds(kNetworkTimeoutMs)) {
      return Outcome::Stalled;
    }
    // The wait ends early for libcurl's own timers and for a cancel, which
    // calls curl_multi_wakeup; the bound only paces the stall check.
    if (curl_multi_poll(multi, nullptr, 0, kStallCheckMs, nullptr) != CURLM_OK) return Outcome::Failed;
    if (!IsStillRegistered(multi)) return Outcome::Cancelled;
  }
}

}  // namespace

std::uint32_t HttpPostJson(const std::string& url, const std::string& appKey, const std::string& body,
                           std::string& responseBody) {
  InitCurlOnce();
  Url parsed = ParseUrl(url);
  if (!parsed) {
    responseBody = "not an http or https URL";
    return 0;
  }
  if (!IsSafeHeaderValue(appKey)) return 0;

  HeaderList headers;
  for (const std::string& line : {std::string("Content-Type: application/json"), "App-Key: " + appKey,
                                  // Empty values remove the headers libcurl would add on its own.
                                  std::string("Expect:"), std::string("Accept:")}) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) return 0;
    (void)headers.release();
    headers.reset(extended);
  }

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return 0;

  ResponseSink sink{easy.get(), &responseBody};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled or timed-out transfer leaves a name lookup that is still
  // waiting for its server to finish on its own thread, instead of waiting
  // for it: getaddrinfo cannot be interrupted, and a stop must not wait for
  // a name server that never answers.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Quorvane Bridge");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kNetworkTimeoutMs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteResponse);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  char failure[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, failure);

  Attachment attachment(multi.get(), e);
  if (!attachment) return 0;
  if (!Register(multi.get())) return 0;

  const Outcome outcome = RunTransfer(multi.get(), e);
  // A status stays valid when only the reading of the body stalled.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

  if (!Unregister(multi.get()) || outcome == Outcome::Cancelled) return 0;
  if (status > 0 && outcome != Outcome::Failed) return static_cast<std::uint32_t>(status);
  if (outcome == Outcome::Stalled) {
    responseBody = "no progress for " + std::to_string(kNetworkTimeoutMs / 1000) + " s";
  } else {
    // The multi handle's result carries the easy handle's failure.
    for (int left = 0; CURLMsg* message = curl_multi_info_read(multi.get(), &left);) {
      if (message->msg == CURLMSG_DONE && failure[0] == '\0') {
        std::snprintf(failure, sizeof failure, "%s", curl_easy_strerror(message->data.result));
      }
    }
    responseBody = failure;
  }
  return 0;
}

void SetHttpRequestsCancelled(bool cancelled) {
  ActiveRequest& active = Active();
  std::lock_guard<std::mutex> guard(active.lock);
  active.cancelled = cancelled;
  if (cancelled && active.inFlight != nullptr) {
    curl_multi_wakeup(active.inFlight);
    active.inFlight = nullptr;
  }
}

}  // namespace platform
