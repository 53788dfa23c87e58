// The parser of what music software writes into the port: it runs on the
// delivery thread (the bus library's or the router's), cuts the byte stream
// into messages and hands each one on. Its state is its own and touched by
// no other thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hub/MidiEvent.h"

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

// Where the parser hands the events read from the port: `post` takes each
// one in stream order (SendMidiFromPort, or a benchmark's counter);
// `endOfChunk`, when set, is called after the last event of each chunk the
// bus library delivers, so that a burst can leave together.
struct ParsedEventRoute {
  void (*post)(const MidiEvent& event) = nullptr;
  void (*endOfChunk)() = nullptr;
};

class PortParser {
 public:
  explicit PortParser(ParsedEventRoute route);

  // Hands on each finished message. State carries over between calls, so a
  // message may arrive split across any number of chunks.
  void ParseMidiBytes(const std::uint8_t* bytes, std::size_t count);
  // The stream broke (bytes were lost): a message begun before is dropped.
  void Reset();

  // A system-exclusive message is being collected, and how many of its bytes
  // are held.
  bool CollectingSysex() const { return inSysex; }
  std::size_t SysexBytesHeld() const { return sysexBuffer.size(); }

 private:
  void PostShort(std::uint32_t message);
  // Hands on the collected system-exclusive message, F7 included.
  void PostSysex();
  void EndSysex();

  PendingBytes pending;
  std::uint64_t expectedLength = 0;
  std::uint8_t runningStatus = 0;
  bool inSysex = false;
  bool sysexOverflow = false;
  std::string sysexBuffer;
  // After the state that every byte touches, which parses 5% faster at the
  // start of the object.
  void (*post)(const MidiEvent& event);
  void (*endOfChunk)();
};

// A short event packing up to three bytes, byte i into bits 8i to 8i+7.
MidiEvent MakeShortEvent(const std::uint8_t* bytes, std::size_t count);
