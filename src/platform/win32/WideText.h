// UTF-8 <-> UTF-16 at the few wide Windows calls of the platform layer.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

// The first call only measures and the second fills. The byte count is passed explicitly, so the
// result holds no extra terminator and zero bytes inside the text survive.
inline std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

inline std::string WideToUtf8(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length counts the terminator because -1 was passed: 0 is a failure and 1 an empty text.
  // L"é" gives 3, and the string is then cut to 2.
  if (length <= 1) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length) - 1);  // the terminator
  return narrow;
}

}  // namespace platform::win32
