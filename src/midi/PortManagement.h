#pragma once

#include "midi/BusBinding.h"
#include "midi/MidiPortLink.h"

#include <cstdint>
#include <functional>
#include <string>

constexpr char kPortId[] = "QuorvaneBridge";
constexpr int kConnectAttempts = 60;
constexpr int kConnectRetryPauseMs = 50;
// The bus library's connect mode for a port that music software both reads
// and writes.
constexpr std::int32_t kConnectModeBothWays = 3;

// The bus library gets a moment between loading and its first call, and
// between the steps of connecting, as the port driver needs.
constexpr int kBusSettlePauseMs = 50;

// A pause that a stopping caller may cut short.
using PauseFunction = std::function<void(int milliseconds)>;

// Why the port cannot be used, so that the shell can name the cause.
enum class PortProblem {
  None,
  LibraryMissing,   // the bus library cannot be loaded, or lacks a function
  BusNotAnswering,  // the library is there, the bus behind it does not answer
  PortNotAdded,     // the bus answers but refuses to add the port
  PortNotRemoved,   // the bus answers but cannot take the port off its registry
};

// The library, a settle pause, the bus, then the port: what a start and an
// install need before the port can be used.
PortProblem PreparePort(const char* displayName, PauseFunction pause);

// True when the bridge's port, shown to music software as `displayName`,
// exists on the bus afterwards.
bool EnsurePort(const BusFunctions& bus, const char* displayName);

enum class Removal { Removed, NotRegistered, Refused };

// Takes the bridge's port off the bus. Where the library does not say why a
// removal failed, the port's still being there tells a refusal.
Removal RemovePortFromBus(const BusFunctions& bus, const char* displayName);

// Connects `link` to the port, retrying while the bus answers "not yet".
// On failure the port is removed and `link.connection` stays 0. The
// connection is published only once it is made, so the writer thread never
// sees a handle that is half written.
void ConnectPort(MidiPortLink& link, const BusFunctions& bus, const char* displayName, PauseFunction pause);

// The user's line for a connect that failed with the bus's `status`.
std::string PortNotConnectedText(const char* displayName, std::int32_t status);
