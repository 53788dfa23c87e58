#pragma once

#include <string>

// The subsystem's one diagnostic line: "Analytics: " + message.
void analyticsLog(const std::string& message);
