// The hidden window does not carry requests yet: a running bridge is found,
// but asked nothing.
#include "platform/ControlChannel.h"

#include <windows.h>

#include <atomic>

#include "platform/MessageWindow.h"

namespace platform {
namespace {

std::atomic<ControlHandler> gHandler{nullptr};

}  // namespace

void SetControlHandler(ControlHandler handler) { gHandler.store(handler); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

AskResult AskMessageWindow(const char* className, const char* title, const std::string&,
                           const std::function<bool(std::string_view)>&) {
  return FindMessageWindow(className, title) ? AskResult::Unsupported : AskResult::NotRunning;
}

}  // namespace platform
