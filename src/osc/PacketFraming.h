// The framing check that stands between the network and the OSC library.
// The library's parsing can be driven out of the packet: it walks a bundle's
// elements by their sizes (a size of -4 stays in place for ever), and some
// of its checks of a message's arguments construct their exception without
// throwing it, so a bad blob size reads beyond the packet. Every packet and
// every bundle element is therefore checked here first, by the same rules,
// and the library only parses what is well framed.
#pragma once

#include <cstdint>

// Throws osc::MalformedMessageException unless the `size` bytes at `data`
// are one well-framed message: address, type tags and arguments each within
// the packet, strings terminated and padded with zeros, every type tag known.
void RequireWellFramedMessage(const char* data, std::int64_t size);

// Throws osc::MalformedBundleException unless the bytes are a bundle header
// and time tag followed by elements whose sizes tile the rest exactly. The
// elements themselves are checked when their turn comes.
void RequireWellFramedBundle(const char* data, std::int64_t size);
