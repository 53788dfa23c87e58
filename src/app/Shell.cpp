#include "app/Shell.h"

#include "platform/FatalError.h"
#include "platform/MessageWindow.h"

void ReportFatalError() { platform::ShowFatalError(kFatalErrorText, kDisplayName); }

void CloseRunningInstance() { platform::CloseWindowInOtherProcess(kWindowClassName, kDisplayName); }
