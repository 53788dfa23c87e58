#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hub/WindowMessages.h"
#include "midi/BusBinding.h"
#include "midi/PortParser.h"
#include "midi/PortWriter.h"
#include "platform/MessageWindow.h"

// The single object behind the virtual port, in two pieces along its
// threads: the parser of what music software writes into it (the bus
// library's thread) and the writer into it (the window thread), with the
// connection they share.
class MidiPortLink {
 public:
  // `route`: where parsed events go; posted to the window unless the
  // library's thread sends them on itself, or a benchmark measures the parse
  // alone.
  MidiPortLink(platform::WindowHandle window, const BusFunctions& bus, ParsedEventRoute route = {});

  // Cuts the byte stream into messages and hands each one on as
  // WM_MIDI_FROM_PORT. Bus library's thread.
  void ParseMidiBytes(const std::uint8_t* bytes, std::size_t count, platform::WindowHandle window) {
    parser.ParseMidiBytes(bytes, count, window);
  }

  PortParser parser;  // the bus library's thread only
  PortWriter writer;  // the window thread only
  platform::WindowHandle window;
  // 0 while the port is not connected. Written at start-up, then by the
  // port watcher when the server goes and comes back, and cleared by the
  // window thread when a send finds the server gone; the window thread reads
  // it for every write.
  std::atomic<std::uint64_t> connection{0};
  const BusFunctions& bus;
};

extern MidiPortLink* gMidiPortLink;

// The receive callback registered with the bus library.
void OnPortData(std::uint64_t connection, const std::uint8_t* bytes, std::int32_t count, void* user);
