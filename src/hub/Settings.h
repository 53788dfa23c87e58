// The one reader of the bridge's settings: the environment over the settings
// file, one NAME=value a line, read once at start and never written.
// Header-only: the bus library compiles it in (with the platform's file
// reading) without linking the bridge, so both read the same file the same
// way.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/SettingsFile.h"

// Every setting the file may hold: the bridge's own, the bus library's, and
// those of its components that a user sets for it.
inline constexpr const char* kSettingNames[] = {
    "QUORVANE_PEERS",
    "QUORVANE_PEER_NETWORKS",
    "QUORVANE_KEYS",
    "QUORVANE_LOG",
    "QUORVANE_REALTIME",
    "DO_NOT_TRACK",
    "QUORVANE_ANALYTICS_APP_KEY",
    "QUORVANE_ANALYTICS_HOST",
    "JACK_DEFAULT_SERVER",
    "BMIDI_REALTIME_DELIVERY",
    "BMIDI_WRITE_TIMING",
    "BMIDI_LATENCY_PERIODS",
    "BMIDI_PROCESS_STATS",
};

enum class SettingSource { Unset, Environment, File };

struct SettingInForce {
  std::string name;
  std::string value;
  SettingSource source = SettingSource::Unset;
  int line = 0;  // in the file
};

class SettingsReader {
 public:
  using EnvironmentLookup = const char* (*)(const char* name);

  // `fileText` is the file's text; `fileRead` says whether there was one.
  SettingsReader(EnvironmentLookup environment, std::string path, bool fileRead, const std::string& fileText)
      : path_(std::move(path)), fileRead_(fileRead) {
    // What the environment says at start is what is in force: a library
    // that sets a variable later (libjack's server name) changes nothing.
    for (const char* name : kSettingNames) {
      if (const char* value = environment(name)) environment_[name] = value;
    }
    Parse(fileText);
  }

  // The value in force, null when neither the environment nor the file sets
  // it. A variable set to nothing counts as set: it overrides the file.
  // Only the settings of kSettingNames are read.
  const char* Get(const char* name) const {
    if (const auto set = environment_.find(name); set != environment_.end()) return set->second.c_str();
    const auto found = file_.find(name);
    return found == file_.end() ? nullptr : found->second.value.c_str();
  }

  // Each setting that is set, in the order of kSettingNames, with where its
  // value comes from.
  std::vector<SettingInForce> InForce() const {
    std::vector<SettingInForce> settings;
    for (const char* name : kSettingNames) {
      if (const auto set = environment_.find(name); set != environment_.end()) {
        settings.push_back({name, set->second, SettingSource::Environment, 0});
      } else if (const auto found = file_.find(name); found != file_.end()) {
        settings.push_back({name, found->second.value, SettingSource::File, found->second.line});
      }
    }
    return settings;
  }

  const std::string& Path() const { return path_; }
  bool FileRead() const { return fileRead_; }

  // One line for each line of the file that is not understood, with its
  // number; it is left out.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  struct FileValue {
    std::string value;
    int line = 0;
  };

  static std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  }

  static bool IsKnownName(const std::string& name) {
    for (const char* known : kSettingNames) {
      if (name == known) return true;
    }
    return false;
  }

  void Parse(const std::string& text) {
    int number = 0;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
      auto end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      ++number;
      const std::string line = Trimmed(text.substr(begin, end - begin));
      begin = end + 1;
      if (line.empty() || line[0] == '#') continue;
      const std::string where = path_ + " line " + std::to_string(number) + ": ";
      // A value is handed on as C text: one with a zero byte would end early, unseen.
      if (line.find('\0') != std::string::npos) {
        problems_.push_back(where + "a zero byte is no text; the line is left out");
        continue;
      }
      const auto equals = line.find('=');
      if (equals == std::string::npos) {
        problems_.push_back(where + "\"" + line + "\" is not NAME=value; the line is left out");
        continue;
      }
      const std::string name = Trimmed(line.substr(0, equals));
      if (!IsKnownName(name)) {
        problems_.push_back(where + "\"" + name + "\" is not a setting of the bridge (quorvane-bridge --help lists " +
                            "them); the line is left out");
        continue;
      }
      file_[name] = {Trimmed(line.substr(equals + 1)), number};  // a later line wins
    }
  }

  std::map<std::string, std::string, std::less<>> environment_;
  std::string path_;
  bool fileRead_ = false;
  std::map<std::string, FileValue, std::less<>> file_;
  std::vector<std::string> problems_;
};

inline const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

// The process's settings, read on first use (the first use is at start, before
// any thread that reads one).
inline const SettingsReader& Settings() {
  static const SettingsReader* settings = [] {
    const std::string path = platform::SettingsFilePath();
    std::string text;
    const bool read = platform::ReadSettingsFile(path, text);
    return new SettingsReader(&ProcessEnvironment, path, read, text);  // never destroyed: read up to the process's end
  }();
  return *settings;
}

// The value of one setting in force, null when unset.
inline const char* Setting(const char* name) { return Settings().Get(name); }
