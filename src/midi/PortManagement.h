#pragma once

#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"

constexpr char kPortId[] = "QuorvaneBridge";
constexpr int kConnectAttempts = 60;
constexpr int kConnectRetryPauseMs = 50;

using PauseFunction = void (*)(int milliseconds);

// True when the bridge's port exists on the bus afterwards.
bool EnsurePort(const BusFunctions& bus);

// Connects `link` to the port, retrying while the bus answers "not yet".
// On failure the port is removed and `link.connection` stays 0.
void ConnectPort(MidiPortLink& link, const BusFunctions& bus, PauseFunction pause);

// The maintenance modes of the command line; each returns the exit code.
int InstallPort(PauseFunction pause);
int UninstallPort(PauseFunction pause);
