#include "platform/FatalError.h"

#include <windows.h>

namespace platform {

// No owner window: the box must show even when the hidden window could not be made.
void ShowFatalError(const char* text, const char* caption) {
  ::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR | MB_TOPMOST);
}

}  // namespace platform
