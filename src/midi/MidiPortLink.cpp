/*
 * Sets up the link and routes the bus library's chunks to the hand-off or straight to the parser.
 */
#include "midi/MidiPortLink.h"

MidiPortLink* gMidiPortLink = nullptr;

MidiPortLink::MidiPortLink(const BusFunctions& bus, ParsedEventRoute route, ByteHandOff handOff)
    : parser(route), handOff(handOff), bus(bus) {}

void OnPortData(std::uint64_t, const std::uint8_t* bytes, std::int32_t count, void* user) {
  // An empty chunk stops here, so it does not trigger the parser's endOfChunk.
  if (user == nullptr || bytes == nullptr || count <= 0) return;
  auto* link = static_cast<MidiPortLink*>(user);
  if (link->handOff) {
    link->handOff(bytes, static_cast<std::size_t>(count));
  } else {
    link->ParseMidiBytes(bytes, static_cast<std::size_t>(count));
  }
}
