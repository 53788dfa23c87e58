#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hub/MidiEvent.h"
#include "hub/WindowMessages.h"
#include "midi/BusBinding.h"
#include "platform/MessageWindow.h"

// The bytes of one short message being assembled: never more than three,
// so they live in place instead of on the heap.
class PendingBytes {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The bytes packed as a short message: byte i in bits 8i to 8i+7.
  std::uint32_t packed() const { return packed_; }
  void clear() {
    size_ = 0;
    packed_ = 0;
  }
  void assign(std::uint8_t b) {
    packed_ = b;
    size_ = 1;
  }
  void push_back(std::uint8_t b) {
    if (size_ < 3) packed_ |= std::uint32_t{b} << (8 * size_++);
  }

 private:
  std::uint32_t packed_ = 0;
  std::uint8_t size_ = 0;
};

// The single object behind the virtual port: the parser of what music
// software writes into it, the connection, and the writer's buffer.
class MidiPortLink {
 public:
  MidiPortLink(platform::WindowHandle window, const BusFunctions& bus);

  // Cuts the byte stream into messages and posts each one to `window` as
  // WM_MIDI_FROM_PORT. State carries over between calls, so a message may
  // arrive split across any number of chunks.
  void ParseMidiBytes(const std::uint8_t* bytes, std::size_t count, platform::WindowHandle window);

  // Parser state: touched only by the bus library's thread.
  PendingBytes pending;
  std::uint64_t expectedLength = 0;
  std::uint8_t runningStatus = 0;
  bool inSysex = false;
  bool sysexOverflow = false;
  std::string sysexBuffer;

  platform::WindowHandle window;
  // Where parsed events go: PostMidiEvent, unless a benchmark measures the
  // parse alone.
  MidiEventPost post;
  // 0 while the port is not connected. Written at start-up, then by the
  // port watcher when the server goes and comes back, and cleared by the
  // window thread when a send finds the server gone; the window thread reads
  // it for every write.
  std::atomic<std::uint64_t> connection{0};
  // Scratch space of the port writer, window thread only.
  std::unique_ptr<std::uint8_t[]> sendBuffer;
  const BusFunctions& bus;

 private:
  void PostShort(std::uint32_t message, platform::WindowHandle target);
  // Posts the collected system-exclusive message, F7 included.
  void PostSysex(platform::WindowHandle target);
  void EndSysex();
};

extern MidiPortLink* gMidiPortLink;

// The receive callback registered with the bus library.
void OnPortData(std::uint64_t connection, const std::uint8_t* bytes, std::int32_t count, void* user);

// A short event packing up to three bytes, byte i into bits 8i to 8i+7.
std::unique_ptr<MidiEvent> MakeShortEvent(const std::uint8_t* bytes, std::size_t count);

// Writes one event from the network into the port and destroys it. Window
// thread only.
void WriteEventToPort(MidiPortLink& link, std::unique_ptr<MidiEvent> event);
