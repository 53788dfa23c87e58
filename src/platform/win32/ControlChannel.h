// The request side of the hidden window on Windows: WM_COPYDATA carries a
// request from another process and each piece of the reply back to a window
// of the asker's.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Whether the window's process runs under this process's account (its
// token's user SID); `processId` gets that process, and `account` the other
// account's name where it can be read.
bool WindowOfThisUser(HWND window, DWORD* processId, std::string* account);

// The first window of this class and title whose process is this user's.
HWND FindWindowOfThisUser(const char* className, const char* title);

// True when the message was a request (answered or refused, `result` then
// holds what the window procedure returns); false for any other
// WM_COPYDATA, which the window's own procedure then gets.
bool AnswerControlCopyData(HWND window, WPARAM wParam, LPARAM lParam, LRESULT& result);

}  // namespace platform
