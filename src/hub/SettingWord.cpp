/*
 * Sorts a setting's text into on, off, unset or other; "YES" counts as On, but " on" with a
 * leading space is Other.
 */
#include "hub/SettingWord.h"

#include <string>

SettingWord ReadSettingWord(const char* value) {
  if (value == nullptr || *value == '\0') return SettingWord::Unset;
  std::string word = value;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* on : {"on", "1", "yes", "true"}) {
    if (word == on) return SettingWord::On;
  }
  for (const char* off : {"off", "0", "no", "false"}) {
    if (word == off) return SettingWord::Off;
  }
  return SettingWord::Other;
}
