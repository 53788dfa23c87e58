#pragma once

#include "midi/PortManagement.h"

// The bus library gets a moment between loading and its first call, and
// between the steps of connecting, as the port driver needs.
constexpr int kBusSettlePauseMs = 50;

// The maintenance modes of the command line; each returns the exit code.
int InstallPort(PauseFunction pause);
int UninstallPort(PauseFunction pause);
