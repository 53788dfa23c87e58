// Reports to the shell what the desktop made of the tray, through the reporter
// the icon was added with (StatusNotifierItem.cpp). Window thread only.
#pragma once

#include <string>

#include "platform/Tray.h"

namespace platform {

void ReportTray(TrayReport what, const std::string& detail);

}  // namespace platform
