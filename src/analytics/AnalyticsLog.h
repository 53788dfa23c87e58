#pragma once

#include <string>

// The subsystem's one diagnostic line: "Analytics: " + message, at the
// user's log's debug level (always in the Windows debugger output).
void analyticsLog(const std::string& message);
