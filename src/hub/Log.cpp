#include "hub/Log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/DebugLog.h"

namespace {

constexpr char kPrefix[] = "Quorvane Bridge: ";

struct LogState {
  std::mutex mutex;
  std::set<std::string> told;
  int infoEnabled = -1;  // read from the environment at first use
};

// Never destroyed: threads that live until the process ends (the port
// watcher's, the DNS-SD advertiser's) may still tell something while the
// process runs its static destructors.
LogState& State() {
  static LogState& state = *new LogState;
  return state;
}

}  // namespace

bool IsInfoLogEnabled() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.infoEnabled < 0) {
    const char* level = std::getenv("QUORVANE_LOG");
    state.infoEnabled = level && (std::strcmp(level, "info") == 0 || std::strcmp(level, "debug") == 0) ? 1 : 0;
  }
  return state.infoEnabled == 1;
}

void LogDegraded(const std::string& key, const std::string& line) {
  {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.told.insert(key).second) return;
  }
  platform::WriteDebugLine(kPrefix + line);
}

void LogInfo(const std::string& line) {
  if (IsInfoLogEnabled()) platform::WriteDebugLine(kPrefix + line);
}

void ResetLogForTesting(bool infoEnabled) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.told.clear();
  state.infoEnabled = infoEnabled ? 1 : 0;
}
