#pragma once

#include "midi/PortManagement.h"

// The maintenance modes of the command line; each returns the exit code.
int InstallPort(PauseFunction pause);
int UninstallPort(PauseFunction pause);
