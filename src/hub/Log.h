// Lines for the user about how the bridge runs, written where the platform
// puts diagnostics (stderr on Linux, the debugger output on Windows).
// By default only the conditions in which the bridge runs degraded are
// told, each once; with QUORVANE_LOG=info it also tells what it connects to.
#pragma once

#include <string>

// Tells a degraded condition once per `key` for the life of the process, so
// a condition met on every event does not flood the log.
void LogDegraded(const std::string& key, const std::string& line);

// Tells what the bridge connects to (ports, peers, devices) when asked for.
void LogInfo(const std::string& line);
bool IsInfoLogEnabled();

// Tests: forget which keys were told and set the level.
void ResetLogForTesting(bool infoEnabled);
