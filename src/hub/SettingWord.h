// How the bridge and its bus library read a setting's words, so that every
// setting understands the same words, in any case. Header-only: the bus
// library compiles it in without linking the bridge.
#pragma once

#include <initializer_list>

enum class SettingWord {
  Unset,  // not set, or empty: the setting's default
  On,     // on, 1, yes, true (in any case)
  Off,    // off, 0, no, false (in any case)
  Other,  // anything else
};

// True when `value` is `word` without regard to ASCII case; `word` is
// written in lower case. A null value is no word.
inline bool IsSettingWord(const char* value, const char* word) {
  if (value == nullptr) return false;
  for (; *value != '\0' && *word != '\0'; ++value, ++word) {
    char c = *value;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *word) return false;
  }
  return *value == '\0' && *word == '\0';
}

inline bool IsOneOfSettingWords(const char* value, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (IsSettingWord(value, word)) return true;
  }
  return false;
}

inline SettingWord ReadSettingWord(const char* value) {
  if (value == nullptr || *value == '\0') return SettingWord::Unset;
  if (IsOneOfSettingWords(value, {"on", "1", "yes", "true"})) return SettingWord::On;
  if (IsOneOfSettingWords(value, {"off", "0", "no", "false"})) return SettingWord::Off;
  return SettingWord::Other;
}

// The words ReadSettingWord understands, for the line that names a value it
// does not.
constexpr char kSettingWordsText[] = "on, off, 1, 0, yes, no, true, false";
