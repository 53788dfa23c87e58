#include "platform/SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

#ifdef _WIN32
constexpr char kFolderVariable[] = "APPDATA";
constexpr char kFolderInside[] = "\\Quorvane Bridge";
constexpr char kFileInside[] = "\\Quorvane Bridge\\bridge.conf";
void SetVariable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
constexpr char kFolderVariable[] = "XDG_CONFIG_HOME";
constexpr char kFolderInside[] = "/quorvane-bridge";
constexpr char kFileInside[] = "/quorvane-bridge/bridge.conf";
void SetVariable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
#endif

// The file is where the system's folder for settings says, and is read whole,
// bytes as they are; a missing one is no file.
TEST(SettingsFile, FoundInTheUsersConfigFolderAndReadWhole) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quorvane-settings-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  SetVariable(kFolderVariable, folder.string());
  const std::string path = platform::SettingsFilePath();
  EXPECT_EQ(path, folder.string() + kFileInside);

  std::string text = "left over";
  EXPECT_FALSE(platform::ReadSettingsFile(path, text));
  EXPECT_EQ(text, "");

  std::filesystem::create_directories(folder.string() + kFolderInside);
  const std::string written = "# mine\r\nQUORVANE_KEYS=off\nQUORVANE_LOG=info";
  {
    std::ofstream file(path, std::ios::binary);
    file << written;
  }
  EXPECT_TRUE(platform::ReadSettingsFile(path, text));
  EXPECT_EQ(text, written);
  EXPECT_FALSE(platform::ReadSettingsFile("", text));
  std::filesystem::remove_all(folder);
}

#ifndef _WIN32
TEST(SettingsFile, WithoutXdgConfigHomeItIsUnderHome) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const char* config : {"", "relative/path"}) {
    setenv("XDG_CONFIG_HOME", config, 1);
    EXPECT_EQ(platform::SettingsFilePath(), std::string(home) + "/.config/quorvane-bridge/bridge.conf") << config;
  }
}
#endif

}  // namespace
