#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "midi/BusBinding.h"
#include "midi/PortParser.h"
#include "midi/PortWriter.h"

// The single object behind the virtual port, in two pieces along its
// threads: the parser of what music software writes into it (the delivery
// thread) and the writer into it (the router's writer thread), with the
// connection they share.
class MidiPortLink {
 public:
  // Where the bus library's callback hands a chunk when the parse must not
  // run on its thread; false: the chunk was dropped.
  using ByteHandOff = bool (*)(const std::uint8_t* bytes, std::size_t count);

  // `route`: where parsed events go. `handOff`: null, the library's thread
  // parses and sends on itself; otherwise each chunk goes there, and the
  // thread behind it calls ParseMidiBytes.
  MidiPortLink(const BusFunctions& bus, ParsedEventRoute route, ByteHandOff handOff = nullptr);

  // Cuts the byte stream into messages and hands each one on. The delivery
  // thread.
  void ParseMidiBytes(const std::uint8_t* bytes, std::size_t count) { parser.ParseMidiBytes(bytes, count); }

  PortParser parser;  // the delivery thread only
  PortWriter writer;  // the writer thread only
  const ByteHandOff handOff;
  // 0 while the port is not connected. Written at start-up, then by the
  // port watcher when the server goes and comes back, and cleared by the
  // writer thread when a send finds the server gone; the writer thread reads
  // it for every write.
  std::atomic<std::uint64_t> connection{0};
  const BusFunctions& bus;
};

extern MidiPortLink* gMidiPortLink;

// The receive callback registered with the bus library.
void OnPortData(std::uint64_t connection, const std::uint8_t* bytes, std::int32_t count, void* user);
