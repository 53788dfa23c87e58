// One HTTP POST of a JSON body at a time, with a cancel that another thread
// can trigger.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Posts `body` to `url` (http or https) with exactly the request headers
// "Content-Type: application/json" and "App-Key: <appKey>" besides the ones
// HTTP itself needs, and the user agent "Quorvane Bridge". Redirects are not
// followed; name resolution plus connection, and every stalled send or
// receive, give up after 10 s. Returns the status, or 0 when none was
// obtained (bad URL, transport failure, time-out, cancelled). For a status
// outside 200-299 `responseBody` receives the first 4096 bytes of the answer;
// a 2xx body is not read. For 0 it receives, where known, what failed in a
// few words ("Could not resolve host: example.org"), except after a cancel.
std::uint32_t HttpPostJson(const std::string& url, const std::string& appKey, const std::string& body,
                           std::string& responseBody);

// While set, no request starts, and setting it aborts the request in flight,
// whose call then returns 0 at once. Process-wide.
void SetHttpRequestsCancelled(bool cancelled);

}  // namespace platform
