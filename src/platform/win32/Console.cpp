#include "platform/Console.h"

#include <windows.h>

namespace platform {

// The bridge has no console of its own (Windows subsystem): the text goes to
// a redirected standard output, else to the console of the program that
// started it, else into a message box.
void WriteToConsole(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
      out = ::CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
  }
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE &&
      ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return;
  }
  ::MessageBoxA(nullptr, text.c_str(), "Quorvane Bridge", MB_OK | MB_ICONINFORMATION);
}

}  // namespace platform
