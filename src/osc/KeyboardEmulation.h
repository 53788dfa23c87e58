// "/key": the key emulator with its key table, splitting a chord, the key
// worker that carries key messages out on a thread of its own, and the
// setting that turns remote keys on or off.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/Worker.h"

// The keys of one combination that are pressed; the pieces after these are
// dropped and counted.
constexpr std::size_t kMaxChordKeys = 16;
// Key messages waiting for the keyboard; more are dropped and counted.
constexpr std::size_t kMaxQueuedKeyMessages = 32;

// The pieces between the "+" signs, in order, empty pieces included.
std::vector<std::string> SplitOnPlus(const std::string& text);

// The named keys and their Windows virtual-key codes.
std::map<std::string, std::uint16_t> MakeKeyTable();

// One "/key" message, bounded: at most kMaxChordKeys keys, none longer than
// a key can be.
struct KeyChord {
  std::vector<std::string> keys;  // a combination's pieces, or the one key
  bool combination = false;       // pressed in order, released in reverse
  std::int32_t action = 0;        // 1 release, 3 press and release, any other press
  std::uint64_t dropped = 0;      // pieces beyond kMaxChordKeys
  // A release that came after this message was dropped: once this message
  // is done, every key the emulator holds down is released.
  bool releaseHeldAfter = false;
};

// Presses and releases keys on one keyboard. The table is filled by the
// constructor and only read afterwards, so Read may be called from any
// thread; Press belongs to one thread at a time.
class KeyEmulator {
 public:
  explicit KeyEmulator(platform::Keyboard& keyboard);

  // The text and action of a "/key" message as a chord.
  KeyChord Read(const std::string& text, std::int32_t action) const;
  // Injects the chord's key events on the keyboard, all in one batch.
  void Press(const KeyChord& chord);
  // Releases every key that Press left down.
  void ReleaseHeld();

 private:
  // Resolves one key and adds its event; nothing when the key cannot be
  // resolved.
  void AddKeyEvent(const std::string& key, bool press);
  void AddReleasesOfHeld();

  platform::Keyboard& keyboard;
  const std::map<std::string, std::uint16_t> keyTable;
  const std::size_t longestName;
  std::vector<platform::KeyStroke> strokes;  // the batch being made
  std::bitset<256> held;                     // virtual keys pressed and not released
};

// Carries "/key" messages out on a thread of its own, one message at a time
// in the order they were handed over, so that one message's keys never
// interleave with another's and whoever hands one over never waits for the
// keyboard.
class KeyWorker {
 public:
  // `on` false: no thread, and nothing is ever handed over.
  KeyWorker(platform::Keyboard& keyboard, bool on, platform::ThreadStarter startThread = &platform::StartThread);
  // Stops, releases the keys still held down and joins.
  ~KeyWorker();
  KeyWorker(const KeyWorker&) = delete;
  KeyWorker& operator=(const KeyWorker&) = delete;

  // Takes the message's first kMaxChordKeys keys into the queue; drops the
  // message when the queue is full or there is no thread. Never waits for
  // the keyboard.
  void Hand(const std::string& text, std::int32_t action);

  struct Dropped {
    std::uint64_t chordKeys = 0;  // keys beyond the bound of a chord
    std::uint64_t messages = 0;   // whole messages: the queue was full, or no thread
  };
  Dropped DroppedCounts() const;

  // Tests: true once every message handed over has been carried out, false
  // when `limit` passed first.
  bool WaitUntilIdle(std::chrono::milliseconds limit);

 private:
  void Run();

  KeyEmulator emulator;  // the worker's thread only, but for Read
  platform::Keyboard& keyboard;
  std::atomic<std::uint64_t> droppedKeys{0};
  std::atomic<std::uint64_t> droppedMessages{0};
  std::deque<KeyChord> queue;  // under worker's lock
  bool busy = false;           // under worker's lock: a chord is being pressed
  bool started = false;        // set before anything is handed over
  // Last, so that it goes first: its thread reaches everything above.
  platform::Worker worker;
};

// Whether "/key" presses keys, from the value of QUORVANE_KEYS (null: not
// set). Unset, empty, "on", "1", "yes" and "true" turn keys on; "off", "0",
// "no" and "false" turn them off, in any case. Any other value also turns
// them off, the safe reading of a setting that was meant to say something,
// and sets `understood` to false.
bool RemoteKeysFrom(const char* setting, bool& understood);
// The same from the environment; a value that is not understood is logged
// once.
bool RemoteKeysFromEnvironment();
