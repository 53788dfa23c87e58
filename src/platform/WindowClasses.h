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

// The start of CreateMessageWindow on every platform: the outcome to report
// (the caller's, or one that nobody reads), Failed until the window exists,
// and the procedure of the class, null for a class never registered.
class WindowCreation {
 public:
  WindowCreation(const char* className, CreateResult* result)
      : outcome(result ? *result : ignored_), procedure(WindowClassProcedure(className)) {
    outcome = CreateResult::Failed;
  }
  WindowCreation(const WindowCreation&) = delete;
  WindowCreation& operator=(const WindowCreation&) = delete;

 private:
  CreateResult ignored_ = CreateResult::Failed;

 public:
  CreateResult& outcome;
  const WindowProcedure procedure;
};

}  // namespace platform
