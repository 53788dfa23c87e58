// The system facts as Windows reports them: the test program carries the
// executable's version resource, and runs with LC_ALL=fr_FR.UTF-8, which
// Wine turns into the user's default locale fr-FR.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "analytics/SystemProperties.h"
#include "platform/SystemInfo.h"

namespace {

TEST(CollectSystemPropertiesTest, DescribesThisMachineAndBuildAsWindowsReportsThem) {
  const SystemProperties properties = collectSystemProperties();
  EXPECT_EQ(properties.locale, "fr-FR");
  EXPECT_EQ(properties.osName, "Windows");
  // regex_match has to cover the whole string, so three numeric parts are required: "10.0.19045"
  // passes, "10.0" does not.
  EXPECT_TRUE(std::regex_match(properties.osVersion, std::regex("(6|10|11)\\.[0-9]+\\.[0-9]+")))
      << properties.osVersion;
  EXPECT_EQ(properties.arch, "AMD64");
  // Neighbouring string literals are joined by the compiler, so both macros must expand to quoted
  // literals.
  const std::string version = QUORVANE_TEST_VERSION "." QUORVANE_TEST_BUILD;
  EXPECT_EQ(properties.appVersion + "." + properties.appBuildNumber, version);
  EXPECT_EQ(properties.appVersion, version.substr(0, version.rfind('.')));

  const std::string json = buildSystemPropsJson(properties, false);
  EXPECT_NE(json.find(R"("locale":"fr","osName":"Windows",)"), std::string::npos) << json;
  // The JSON carries the four-part version, while the build number is the part after its last dot.
  EXPECT_NE(
      json.find(R"("appVersion":")" + version + R"(","appBuildNumber":")" + version.substr(version.rfind('.') + 1)),
      std::string::npos)
      << json;
}

TEST(ExecutableVersionTest, ComesFromTheVersionResource) {
  platform::FileVersion fileVersion;
  // The four numbers are worth comparing only if the read succeeded, so a failure ends the test
  // here.
  ASSERT_TRUE(platform::ReadExecutableVersion(fileVersion));
  const std::string text = std::to_string(fileVersion.major) + "." + std::to_string(fileVersion.minor) + "." +
                           std::to_string(fileVersion.patch) + "." + std::to_string(fileVersion.build);
  EXPECT_EQ(text, QUORVANE_TEST_VERSION "." QUORVANE_TEST_BUILD);
}

}  // namespace
