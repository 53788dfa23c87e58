#pragma once

constexpr char kDisplayName[] = "Quorvane Bridge";
constexpr char kWindowClassName[] = "Quorvane Bridge Window";
constexpr char kFatalErrorText[] = "Error. Please reinstall the application";

// Tells the user that the bridge cannot run; returns once acknowledged.
void ReportFatalError();

// Asks a running bridge to close and returns once it has handled the request.
void CloseRunningInstance();
