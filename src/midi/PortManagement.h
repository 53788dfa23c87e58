#pragma once

#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"

constexpr char kPortId[] = "QuorvaneBridge";
constexpr int kConnectAttempts = 60;
constexpr int kConnectRetryPauseMs = 50;
// The bus library's connect mode for a port that music software both reads
// and writes.
constexpr std::int32_t kConnectModeBothWays = 3;

using PauseFunction = void (*)(int milliseconds);

// True when the bridge's port, shown to music software as `displayName`,
// exists on the bus afterwards.
bool EnsurePort(const BusFunctions& bus, const char* displayName);

// Connects `link` to the port, retrying while the bus answers "not yet".
// On failure the port is removed and `link.connection` stays 0.
void ConnectPort(MidiPortLink& link, const BusFunctions& bus, const char* displayName, PauseFunction pause);
