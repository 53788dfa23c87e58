#include "platform/Console.h"

#include <windows.h>

namespace platform {

namespace {

// The bridge has no console of its own (Windows subsystem): the text goes to
// a redirected standard handle, else to the console of the program that
// started it, else into a message box.
void WriteToStandardHandle(DWORD which, const std::string& text) {
  HANDLE out = ::GetStdHandle(which);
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
  ::MessageBoxA(nullptr, text.c_str(), "Quorvane Bridge",
                MB_OK | (which == STD_ERROR_HANDLE ? MB_ICONWARNING : MB_ICONINFORMATION));
}

}  // namespace

void WriteToConsole(const std::string& text) { WriteToStandardHandle(STD_OUTPUT_HANDLE, text); }

void WriteErrorToConsole(const std::string& text) { WriteToStandardHandle(STD_ERROR_HANDLE, text); }

}  // namespace platform
