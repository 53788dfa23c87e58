// The monitor's line for one entry, for --monitor.
#pragma once

#include <string>

#include "hub/MidiMonitor.h"

// One line for the person watching: time (UTC), direction, source, the
// bytes in hex and the message's name.
std::string MonitorLine(const MonitorEntry& entry);
