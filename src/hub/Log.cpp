#include "hub/Log.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "hub/SettingWord.h"
#include "hub/Settings.h"
#include "platform/DebugLog.h"

namespace {

constexpr char kPrefix[] = "Quorvane Bridge: ";

struct LogState {
  std::mutex mutex;
  std::set<std::string> logged;
  std::optional<LogLevel> level;  // read from the environment at first use
};

// Never destroyed: threads that live until the process ends (the port
// watcher's, the DNS-SD advertiser's) may still log something while the
// process runs its static destructors.
LogState& State() {
  static LogState& state = *new LogState;
  return state;
}

bool IsUnderstoodLevel(const char* value) {
  return value == nullptr || *value == '\0' || IsOneOfSettingWords(value, {"info", "debug"});
}

LogLevel CurrentLevel() {
  LogState& state = State();
  const char* setting = nullptr;
  LogLevel level = LogLevel::Degraded;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.level) return *state.level;
    setting = Setting("QUORVANE_LOG");
    state.level = LogLevelFromSetting(setting);
    level = *state.level;
  }
  // Outside the lock: the line goes through the same state.
  if (!IsUnderstoodLevel(setting)) {
    LogDegraded("log-setting", std::string("QUORVANE_LOG=") + setting +
                                   " is not understood (info, debug, or unset): only what keeps the bridge from "
                                   "working fully is logged");
  }
  return level;
}

}  // namespace

LogLevel LogLevelFromSetting(const char* value) {
  if (value == nullptr) return LogLevel::Degraded;
  if (IsSettingWord(value, "debug")) return LogLevel::Debug;
  if (IsSettingWord(value, "info")) return LogLevel::Info;
  return LogLevel::Degraded;
}

bool IsInfoLogEnabled() { return CurrentLevel() != LogLevel::Degraded; }

void LogDegraded(const std::string& key, const std::string& line) {
  {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.logged.insert(key).second) return;
  }
  platform::WriteDebugLine(kPrefix + line);
}

void LogAction(const std::string& line) { platform::WriteDebugLine(kPrefix + line); }

bool LogRecovered(const std::string& key, const std::string& line) {
  {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.logged.erase(key) == 0) return false;
  }
  platform::WriteDebugLine(kPrefix + line);
  return true;
}

void LogInfo(const std::string& line) {
  if (IsInfoLogEnabled()) platform::WriteDebugLine(kPrefix + line);
}

void LogDebug(const std::string& line) {
  if (CurrentLevel() == LogLevel::Debug || platform::DebugLogReachesOnlyADebugger()) platform::WriteDebugLine(line);
}

void ResetLogForTesting(LogLevel level) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.logged.clear();
  state.level = level;
}

void ResetLogForTesting(bool infoEnabled) { ResetLogForTesting(infoEnabled ? LogLevel::Info : LogLevel::Degraded); }
