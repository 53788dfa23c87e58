// The transport of request bodies to the analytics service.
#pragma once

#include <cstdint>
#include <string>

enum class SendResult {
  Sent = 0,   // status 200-299
  Retry = 1,  // no status, or 500 and above: the batch goes back into the queue
  Drop = 2,   // any other status: the batch is discarded
};

// The HTTP status, or 0 when none was obtained; `responseBody` receives the
// answer's first bytes for a status outside 200-299.
std::uint32_t httpPostJson(const std::string& url, const std::string& appKey, const std::string& body,
                           std::string& responseBody);

// True aborts the request in flight and keeps new ones from starting until
// it is called with false.
void setRequestCancelled(bool cancelled);
