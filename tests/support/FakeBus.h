// A bus function table that records what the bridge asks of the bus.
// Plain functions (the table holds C function pointers), so the state is
// process-wide; each test starts with Reset().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "midi/BusBinding.h"

namespace fakebus {

struct State {
  std::int32_t installed = 1;
  std::int32_t portIndex = 0;  // GetPortIndexByName's answer
  std::int32_t addResult = 0;
  std::int32_t removeResult = 0;            // RemovePort's answer; the port goes only with 0
  std::deque<std::int32_t> connectAnswers;  // answers in order; then the last one again
  std::int32_t connectAnswer = 0;
  std::uint64_t handle = 42;

  int connectCalls = 0;
  int addCalls = 0;
  int removeCalls = 0;
  int versionCalls = 0;
  int sendCalls = 0;               // every BMIDI_Send and BMIDI_SendAt, whatever it carried
  int emptySends = 0;              // BMIDI_Send with no bytes: another maker's bus may write them as messages
  int stateCalls = 0;              // BMIDI_GetState
  std::vector<std::string> sends;  // one entry per write that carried bytes, the exact bytes
  std::vector<std::int64_t> ages;  // the age each BMIDI_SendAt was given, in order
  std::vector<int> pauses;         // what RecordPause was asked to wait, in order
};

inline State& state() {
  static State s;
  return s;
}

// Whether the bus's server runs. Atomic: a test flips it while a watcher
// thread asks. While it is down, the bus is not installed, Connect answers
// "no server", and every Send and GetState answers that the server has gone.
inline std::atomic<bool>& serverRunning() {
  static std::atomic<bool> running{true};
  return running;
}

inline void Reset() {
  state() = State{};
  serverRunning() = true;
}

// A pause function for the port code that only records how long it was asked to wait.
inline void RecordPause(int milliseconds) { state().pauses.push_back(milliseconds); }

inline BusFunctions Table() {
  BusFunctions t;
  t.IsBusInstalled = [] { return serverRunning() ? state().installed : 0; };
  t.GetPortIndexByName = [](const char*, const char*) { return state().portIndex; };
  t.AddPort = [](const char*, const char*, const char*, std::int32_t*) {
    ++state().addCalls;
    if (state().addResult == 0) state().portIndex = 0;
    return state().addResult;
  };
  t.RemovePort = [](const char*, std::int32_t) {
    ++state().removeCalls;
    if (state().removeResult == 0) state().portIndex = -1;
    return state().removeResult;
  };
  t.Connect = [](const char*, std::int32_t, std::int32_t, BMIDI_ReceiveCallback, void*, std::uint64_t* connection) {
    ++state().connectCalls;
    if (!serverRunning()) return BMIDI_NO_SERVER;
    std::int32_t answer = state().connectAnswer;
    if (!state().connectAnswers.empty()) {
      answer = state().connectAnswers.front();
      state().connectAnswers.pop_front();
      state().connectAnswer = answer;
    }
    if (answer == 0) *connection = state().handle;
    return answer;
  };
  t.Send = [](std::uint64_t, const std::uint8_t* bytes, std::uint32_t count) -> std::int32_t {
    ++state().sendCalls;
    if (bytes == nullptr || count == 0) ++state().emptySends;
    if (!serverRunning()) return BMIDI_NO_SERVER;
    if (bytes != nullptr && count != 0) state().sends.emplace_back(reinterpret_cast<const char*>(bytes), count);
    return BMIDI_OK;
  };
  t.SendAt = [](std::uint64_t, const std::uint8_t* bytes, std::uint32_t count, std::int64_t age) -> std::int32_t {
    ++state().sendCalls;
    if (bytes == nullptr || count == 0) ++state().emptySends;
    state().ages.push_back(age);
    if (!serverRunning()) return BMIDI_NO_SERVER;
    if (bytes != nullptr && count != 0) state().sends.emplace_back(reinterpret_cast<const char*>(bytes), count);
    return BMIDI_OK;
  };
  t.GetVersion = [] {
    ++state().versionCalls;
    return 1;
  };
  t.GetState = [](std::uint64_t) -> std::int32_t {
    ++state().stateCalls;
    return serverRunning() ? BMIDI_OK : BMIDI_NO_SERVER;
  };
  return t;
}

// The same bus with the seven functions only, as another maker's library
// offers them.
inline BusFunctions SevenOnlyTable() {
  BusFunctions t = Table();
  t.GetState = nullptr;
  t.SendAt = nullptr;
  return t;
}

}  // namespace fakebus
