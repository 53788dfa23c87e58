// The procedures of the registered window classes, by class name: the part
// of RegisterWindowClass that is the same on every platform. Used by the
// platform's own window code only.
#pragma once

#include "platform/MessageWindow.h"

namespace platform {

// False when a class of this name is registered already; the first
// procedure stays, as a second RegisterClassExA of a name fails on Windows.
bool AddWindowClass(const char* className, WindowProcedure procedure);
void RemoveWindowClass(const char* className);

// The procedure of the class, or null for a class never registered.
WindowProcedure WindowClassProcedure(const char* className);

}  // namespace platform
