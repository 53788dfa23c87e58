#pragma once

#include <string>

#include "midi/PortManagement.h"

constexpr char kDisplayName[] = "Quorvane Bridge";
constexpr char kWindowClassName[] = "Quorvane Bridge Window";
constexpr char kFatalErrorText[] = "Error. Please reinstall the application";

// Tells the user that the bridge cannot run; returns once acknowledged.
void ReportFatalError();

// The fatal error, then a line that names the cause and its remedy.
void ReportFatalError(PortProblem problem);

// The cause of a port problem and what to do about it, in one line.
std::string DescribePortProblem(PortProblem problem);

// Asks a running bridge to close and returns once it has handled the
// request; says so when there was one.
void CloseRunningInstance();
