/*
 * Decides from one setting whether a thread that carries MIDI runs above normal priority, and
 * raises the calling thread if so. ReadSettingWord sorts the value, and anything but an off word
 * raises; a refusal by the system is logged, not returned to the caller.
 */
#include "hub/MidiThreads.h"

#include <cstdlib>
#include <string>

#include "hub/Log.h"
#include "hub/SettingWord.h"
#include "hub/Settings.h"
#include "platform/Time.h"

bool MidiThreadsRaised(const char* setting, bool& understood) {
  const SettingWord word = ReadSettingWord(setting);
  understood = word != SettingWord::Other;
  return word != SettingWord::Off;
}

void RaiseMidiThread(const char* role) {
  const char* setting = Setting("QUORVANE_REALTIME");
  bool understood = true;
  const bool raise = MidiThreadsRaised(setting, understood);
  if (!understood) {
    // `setting` is not null here: null reads as Unset, which counts as understood.
    LogDegraded("realtime-setting", std::string("QUORVANE_REALTIME=") + setting + " is neither on nor off (" +
                                        kSettingWordsText + "): it counts as on");
  }
  if (!raise) return;
  if (!platform::RaiseCurrentThreadAboveNormal()) {
    // One line for all the threads; which one asked first says nothing to a user.
    LogDebug(std::string("Realtime priority refused to the ") + role);
    LogDegraded("realtime-refused",
                "the system refuses the bridge realtime priority, so on a busy computer notes from the network may "
                "be late; on Linux be in the \"audio\" group (then log in again), or set BMIDI_LATENCY_PERIODS=2 for "
                "one period more of steady latency");
  }
}
