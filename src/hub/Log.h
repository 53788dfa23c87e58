// Lines for the user about how the bridge runs, written where the platform
// puts diagnostics (stderr on Linux, the debugger output on Windows).
// QUORVANE_LOG sets the level: unset, only the conditions in which the
// bridge runs degraded are logged, each once; "info" also logs what it
// connects to; "debug" adds the lines meant for a developer (the usage-report
// client's).
#pragma once

#include <string>

enum class LogLevel { Degraded, Info, Debug };

// The level a value of QUORVANE_LOG asks for (null: unset).
LogLevel LogLevelFromSetting(const char* value);

// Logs a degraded condition once per `key` for the life of the process, so
// a condition met on every event does not flood the log.
void LogDegraded(const std::string& key, const std::string& line);

// The condition of `key` has ended: when it was logged, logs `line` at the
// same level and forgets the key, so that the next time the condition
// begins it is logged again. Each outage and each return is then logged once.
// True when it logged.
bool LogRecovered(const std::string& key, const std::string& line);

// Logs what the bridge connects to (ports, peers, devices) when asked for.
void LogInfo(const std::string& line);
bool IsInfoLogEnabled();

// Logs what a command did, at every level, with the prefix: what a
// maintenance run changed, and a close that another process asked for.
void LogAction(const std::string& line);

// Writes a developer's line as it is (no prefix) at the debug level, and
// always where the platform's diagnostics reach only a debugger.
void LogDebug(const std::string& line);

// Tests: forget which keys were logged and set the level.
void ResetLogForTesting(LogLevel level);
void ResetLogForTesting(bool infoEnabled);
