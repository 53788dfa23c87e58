// What the library sets or reads about the server before it connects.
#pragma once

#include <string>

namespace bmidi {

// PipeWire's JACK layer rewrites a note-on of velocity 0 into a note-off for
// the client that reads it, unless the client's properties say otherwise;
// the bus relays bytes as they were played. The result is the user's
// PIPEWIRE_PROPS (an object, with or without its braces) with that property
// in front, so a value the user gave for it still wins.
std::string PipeWirePropsWithoutMidiFixes(const char* user);

// How messages leave "out": at the frame one period after they were handed
// over (timed), or all at the start of the next period (immediate).
enum class WriteTiming { Timed, Immediate };
// BMIDI_WRITE_TIMING: "immediate", or anything else for timed.
WriteTiming WriteTimingFrom(const char* setting);

// BMIDI_REALTIME_DELIVERY: off, 0, no or false (in any case) keep the
// delivery thread at normal priority; anything else leaves it realtime.
bool RealtimeDeliveryFrom(const char* setting);

// One line for each of the settings whose value is neither unset nor one
// that the functions above (and LatencyPeriodsFrom) understand, naming the
// values they do.
std::string SettingsNotUnderstood(const char* writeTiming, const char* realtimeDelivery,
                                  const char* latencyPeriods = nullptr);

}  // namespace bmidi
