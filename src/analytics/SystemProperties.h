// The facts about the machine and the program that travel with every event.
#pragma once

#include <string>

struct SystemProperties {
  std::string locale;
  std::string osName;
  std::string osVersion;
  std::string arch;  // "IA32", "ARM", "AMD64", "ARM64" or "Unknown"
  std::string appVersion;
  std::string appBuildNumber;
};

// Never fails: what the system cannot tell stays empty.
SystemProperties collectSystemProperties();

// "1.8.0" and "155" for file version 1.8.0.155; both empty without a version.
void readAppVersion(std::string& appVersion, std::string& appBuildNumber);

// The "systemProps" object text, without white space.
std::string buildSystemPropsJson(const SystemProperties& properties, bool isDebug);
