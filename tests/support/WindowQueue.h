// A real hidden window for tests: collects what the code under test posts
// to it, taking ownership of every MidiEvent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "hub/WindowMessages.h"
#include "platform/MessageWindow.h"
#include "platform/PostedRecord.h"

class TestWindow {
 public:
  TestWindow() {
    static std::atomic<int> counter{0};
    title_ = "test window " + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    platform::RegisterWindowClass(
        kClass, [](platform::WindowHandle w, std::uint32_t m, platform::WPARAM wp, platform::LPARAM lp) {
          return platform::DefWindowProcedure(w, m, wp, lp);
        });
    handle_ = platform::CreateMessageWindow(kClass, title_.c_str());
  }
  ~TestWindow() {
    Drain();
    platform::DestroyMessageWindow(handle_);
  }
  platform::WindowHandle handle() const { return handle_; }

  // Everything posted so far, in order; the events are owned by the result.
  std::vector<std::unique_ptr<MidiEvent>> Drain() {
    std::vector<std::unique_ptr<MidiEvent>> events;
    platform::PostQuitMessage(0);
    platform::WindowMessage message;
    while (platform::GetWindowMessage(message)) {
      if (message.message == WM_MIDI_FROM_PORT || message.message == WM_MIDI_TO_PORT) {
        events.push_back(platform::TakeOwnedRecord<MidiEvent>(message.lParam));
      }
    }
    return events;
  }

 private:
  static constexpr const char* kClass = "Quorvane Test Window";
  std::string title_;
  platform::WindowHandle handle_ = nullptr;
};
