#pragma once

namespace platform {

// Shows a fault to the user and returns once it has been acknowledged.
void ShowFatalError(const char* text, const char* caption);

}  // namespace platform
