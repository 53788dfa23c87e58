// System-exclusive messages travel over OSC as hexadecimal text, two
// characters a byte; the bridge works with the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hub/MidiEvent.h"

// How many bytes `length` characters of text stand for: one a pair, an odd
// last character dropped.
constexpr std::size_t SysexTextBytes(std::size_t length) { return length / 2; }

// The bytes that `text` stands for. Each pair of characters is read as
// strtol reads it in base 16: leading blanks, a sign, digits of either case
// up to the first other character, 0 without digits; the low 8 bits of the
// value are the byte. Nothing else is checked (no F0 or F7 is required).
// Text that stands for more than kMaxSysexBytes bytes gives none.
std::string SysexBytesFromText(std::string_view text);
