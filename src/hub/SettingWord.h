// How the bridge reads a setting that switches something on or off, so that
// every such setting understands the same words.
#pragma once

enum class SettingWord {
  Unset,  // not set, or empty: the setting's default
  On,     // on, 1, yes, true (in any case)
  Off,    // off, 0, no, false (in any case)
  Other,  // anything else
};

SettingWord ReadSettingWord(const char* value);

// The words ReadSettingWord understands, for the line that names a value it
// does not.
constexpr char kSettingWordsText[] = "on, off, 1, 0, yes, no, true, false";
