#include "platform/DebugLog.h"

#include <windows.h>

#include "platform/win32/WideText.h"

namespace platform {

// The analytics log is UTF-8; the wide form keeps non-ASCII text intact in the debugger.
void WriteDebugLine(const std::string& line) {
  const std::wstring text = win32::Utf8ToWide(line + "\n");
  ::OutputDebugStringW(text.c_str());
}

}  // namespace platform
