#include "midi/MidiPortLink.h"

MidiPortLink* gMidiPortLink = nullptr;

MidiPortLink::MidiPortLink(platform::WindowHandle window, const BusFunctions& bus, ParsedEventRoute route)
    : parser(route), window(window), bus(bus) {}

void OnPortData(std::uint64_t, const std::uint8_t* bytes, std::int32_t count, void* user) {
  if (user == nullptr || bytes == nullptr || count <= 0) return;
  auto* link = static_cast<MidiPortLink*>(user);
  link->ParseMidiBytes(bytes, static_cast<std::size_t>(count), link->window);
}
