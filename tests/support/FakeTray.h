// The desktop side of the tray, for tests of the shell: records what the
// shell asks for; the About box stays open until the test closes it, unless
// it is set to behave like a modal box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Tray.h"

namespace faketray {

struct State {
  int added = 0;
  int removed = 0;
  int menuChanged = 0;
  int foregrounds = 0;
  platform::TrayIconSettings settings;
  std::vector<std::vector<platform::MenuEntry>> trackedMenus;
  std::uint16_t choice = 0;  // what TrackTrayMenu answers
  bool modalAboutBox = false;
  std::vector<std::string> aboutTexts;
  std::vector<std::string> aboutCaptions;
  void (*aboutClosed)() = nullptr;
  std::vector<std::string> openedPages;
};

State& state();
void Reset();
// The user closes the About box.
void CloseAboutBox();

}  // namespace faketray
