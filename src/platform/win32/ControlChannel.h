// The request side of the hidden window on Windows: WM_COPYDATA carries a
// request from another process and each piece of the reply back to a window
// of the asker's.
#pragma once

#include <windows.h>

namespace platform {

// True when the message was a request (answered or refused, `result` then
// holds what the window procedure returns); false for any other
// WM_COPYDATA, which the window's own procedure then gets.
bool AnswerControlCopyData(HWND window, WPARAM wParam, LPARAM lParam, LRESULT& result);

}  // namespace platform
