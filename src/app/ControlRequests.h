// The running bridge's answers to its own user's questions (--status,
// --monitor), and the asking side of both.
#pragma once

#include <string_view>

#include "platform/ControlChannel.h"
#include "report/StatusReport.h"

// The bridge answers from here on; before, a request gets the answer that it is starting.
// `usageReports`: whether the usage reports started.
void MarkBridgeRunning(bool usageReports);

// What the subsystems say right now.
BridgeStatus GatherStatus();

// The channel's handler: status as text or JSON, or the monitor until the
// asker goes. Anything else is refused with no answer.
void AnswerControlRequest(std::string_view request, platform::ControlReply& reply);

// The command-line side. Exit codes: 0 answered, 3 no bridge runs, 1 refused
// or not possible on this system.
int AskStatus(bool json);
int RunMonitor();
