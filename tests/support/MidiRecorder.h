// Stands in for the router in tests: records every message that the code
// under test hands on, to the port (a MidiToPort) or from it (a parser
// route), in order, from any thread. One recorder is current at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "hub/MidiEvent.h"

class MidiRecorder {
 public:
  MidiRecorder() { Current() = this; }
  ~MidiRecorder() { Current() = nullptr; }
  MidiRecorder(const MidiRecorder&) = delete;
  MidiRecorder& operator=(const MidiRecorder&) = delete;

  static bool Post(MidiEvent&& event) {
    MidiRecorder* recorder = Current();
    if (recorder == nullptr) return false;
    std::lock_guard<std::mutex> guard(recorder->mutex_);
    if (recorder->events_.size() >= recorder->room_) return false;
    recorder->events_.push_back(std::move(event));
    return true;
  }
  static void FromPort(const MidiEvent& event) {
    MidiEvent copy = event;
    Post(std::move(copy));
  }

  // Everything recorded since the last call, in order.
  std::vector<MidiEvent> Drain() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(events_, {});
  }
  // How many may wait undrained before Post refuses, as a full queue does.
  void SetRoom(std::size_t room) {
    std::lock_guard<std::mutex> guard(mutex_);
    room_ = room;
  }

 private:
  static MidiRecorder*& Current() {
    static MidiRecorder* current = nullptr;
    return current;
  }
  std::mutex mutex_;
  std::vector<MidiEvent> events_;
  std::size_t room_ = static_cast<std::size_t>(-1);
};
