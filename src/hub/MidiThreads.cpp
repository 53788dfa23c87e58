#include "hub/MidiThreads.h"

#include <cstdlib>
#include <string>

#include "hub/Log.h"
#include "hub/SettingWord.h"
#include "platform/Time.h"

bool MidiThreadsRaised(const char* setting, bool& understood) {
  const SettingWord word = ReadSettingWord(setting);
  understood = word != SettingWord::Other;
  return word != SettingWord::Off;
}

void RaiseMidiThread(const char* role) {
  const char* setting = std::getenv("QUORVANE_REALTIME");
  bool understood = true;
  const bool raise = MidiThreadsRaised(setting, understood);
  if (!understood) {
    LogDegraded("realtime-setting", std::string("QUORVANE_REALTIME=") + setting + " is neither on nor off (" +
                                        kSettingWordsText + "): it counts as on");
  }
  if (!raise) return;
  if (!platform::RaiseCurrentThreadAboveNormal()) {
    LogDegraded("realtime-refused", std::string("the system refused realtime priority to the ") + role +
                                        ": notes from the network may be late on a busy computer");
  }
}
