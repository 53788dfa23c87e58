/*
 * Checks how the facts about the machine and the build are gathered and how they are written as
 * JSON. Hand-made property sets go through buildSystemPropsJson and are compared as whole strings.
 * On POSIX builds collectSystemProperties itself runs, first under chosen locale variables and
 * then against what uname reports, and a last table maps machine names to architecture codes. The
 * locale tests change the environment of the whole process, so they depend on ScopedEnv to put it
 * back before the next row runs.
 */
#include "analytics/SystemProperties.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cstdlib>
#include <optional>
#include <ostream>

#include "platform/SystemInfo.h"
#include "support/RowText.h"

namespace {

// The six strings in properties are filled by position: locale, OS name, OS version, architecture,
// version, build number. A new member in the middle of SystemProperties would shift the values in
// the rows below.
struct PropsRow {
  SystemProperties properties;
  bool isDebug;
  std::string expected;
};

void PrintTo(const PropsRow& row, std::ostream* os) {
  const SystemProperties& p = row.properties;
  *os << Visible(p.locale) << ' ' << Visible(p.osName) << ' ' << Visible(p.osVersion) << ' ' << Visible(p.arch) << ' '
      << Visible(p.appVersion) << ' ' << Visible(p.appBuildNumber) << (row.isDebug ? " debug" : "");
}

class BuildSystemPropsJsonTest : public testing::TestWithParam<PropsRow> {};

// The whole text is compared, so a change in member order, spacing or escaping fails here even if
// the JSON still means the same.
TEST_P(BuildSystemPropsJsonTest, WritesSevenMembersInOrder) {
  EXPECT_EQ(buildSystemPropsJson(GetParam().properties, GetParam().isDebug), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BuildSystemPropsJsonTest,
    testing::Values(PropsRow{{"de-DE", "Linux", " 6.1.0-18-amd64 ", "AMD64", "1.8.0", " 155 "},
                             false,
                             R"({"isDebug":false,"locale":"de","osName":"Linux","osVersion":"6.1.0-18-amd64",)"
                             R"("appVersion":"1.8.0.155","appBuildNumber":"155","sdkVersion":"v-analytics@1.0.0"})"},
                    PropsRow{{" EN-us", "Win\"dows", "11.0.22000", "ARM64", "1.2.3", "0"},
                             true,
                             R"({"isDebug":true,"locale":"en","osName":"Win\"dows","osVersion":"11.0.22000",)"
                             R"("appVersion":"1.2.3.0","appBuildNumber":"0","sdkVersion":"v-analytics@1.0.0"})"},
                    // Nothing known: every member is still there, empty.
                    PropsRow{{"", "", "", "Unknown", "", ""},
                             false,
                             R"({"isDebug":false,"locale":"","osName":"","osVersion":"","appVersion":"",)"
                             R"("appBuildNumber":"","sdkVersion":"v-analytics@1.0.0"})"},
                    // A version without a build number stays as it is.
                    PropsRow{{"f", "Linux", "6", "IA32", "2.1.0", ""},
                             false,
                             R"({"isDebug":false,"locale":"f","osName":"Linux","osVersion":"6","appVersion":"2.1.0",)"
                             R"("appBuildNumber":"","sdkVersion":"v-analytics@1.0.0"})"}));

// The locale and the machine as POSIX systems report them (Windows: SystemPropertiesWin32Test.cpp).
#ifndef _WIN32
// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the variable is changed, because getenv returns
    // a pointer into the environment that setenv or unsetenv may make invalid.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      // The final 1 tells setenv to overwrite a value that is already there; with 0 the machine's
      // own setting would win over the row.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again instead of being left empty, since
  // set-but-empty and unset are different states.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the string literals
  // used below do.
  const char* name_;
  std::optional<std::string> old_;
};

struct LocaleRow {
  // nullopt removes the variable for the test, while "" sets it to an empty value.
  std::optional<std::string> lcAll, lcMessages, lang;
  std::string locale;
  std::string language;
};

void PrintTo(const LocaleRow& row, std::ostream* os) {
  const auto value = [](const std::optional<std::string>& v) { return v ? Visible(*v) : std::string("unset"); };
  *os << "LC_ALL " << value(row.lcAll) << " LC_MESSAGES " << value(row.lcMessages) << " LANG " << value(row.lang);
}

class LocaleFromEnvironmentTest : public testing::TestWithParam<LocaleRow> {};

TEST_P(LocaleFromEnvironmentTest, FollowsPosixPrecedence) {
  const LocaleRow& row = GetParam();
  // All three guards must be alive while the properties are collected. Every variable is set or
  // cleared, so the locale of the machine running the test cannot leak into a row.
  ScopedEnv all("LC_ALL", row.lcAll), messages("LC_MESSAGES", row.lcMessages), lang("LANG", row.lang);
  const SystemProperties properties = collectSystemProperties();
  EXPECT_EQ(properties.locale, row.locale);
  // The closing quote is part of the search text, so "de" does not match a locale written as
  // "de-DE", and an empty language must appear as an empty member.
  EXPECT_NE(buildSystemPropsJson(properties, false).find("\"locale\":\"" + row.language + "\""), std::string::npos);
}

// LC_ALL beats LC_MESSAGES, which beats LANG: the second row sets all three and gets fr-CA. An
// empty LC_ALL is passed over, so the third row falls to it-IT. A C locale in LC_ALL is not passed
// over: it hides the de_DE in LANG and leaves the locale empty.
INSTANTIATE_TEST_SUITE_P(Rows, LocaleFromEnvironmentTest,
                         testing::Values(LocaleRow{std::nullopt, std::nullopt, "de_DE.UTF-8", "de-DE", "de"},
                                         LocaleRow{"fr_CA.UTF-8", "it_IT", "de_DE", "fr-CA", "fr"},
                                         LocaleRow{"", "it_IT.UTF-8", "de_DE", "it-IT", "it"},
                                         // The C locale names no language; it must not report "c".
                                         LocaleRow{"C", std::nullopt, "de_DE", "", ""},
                                         LocaleRow{std::nullopt, std::nullopt, "C.UTF-8", "", ""},
                                         LocaleRow{std::nullopt, std::nullopt, "POSIX", "", ""},
                                         LocaleRow{std::nullopt, std::nullopt, std::nullopt, "", ""}));

TEST(CollectSystemPropertiesTest, DescribesThisMachineAndBuild) {
  const SystemProperties properties = collectSystemProperties();
  utsname info{};
  // The release and machine fields are compared below, so the test stops here if uname could not
  // fill them.
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(properties.osName, "Linux");
  EXPECT_EQ(properties.osVersion, info.release);
  EXPECT_EQ(properties.arch, platform::ArchitectureCodeForMachine(info.machine));
  EXPECT_EQ(properties.appVersion, QUORVANE_TEST_VERSION);
  EXPECT_EQ(properties.appBuildNumber, QUORVANE_TEST_BUILD);
}

#endif

struct MachineRow {
  std::string machine;
  std::string code;
};

void PrintTo(const MachineRow& row, std::ostream* os) { *os << Visible(row.machine); }

class ArchitectureCodeTest : public testing::TestWithParam<MachineRow> {};

TEST_P(ArchitectureCodeTest, MapsUnameMachine) {
  EXPECT_EQ(platform::ArchitectureCodeForMachine(GetParam().machine), GetParam().code);
}

// Several names share one code, as i386 and i686 do, and a name without a mapping gives "Unknown"
// instead of being passed through. The empty name is handled the same way.
INSTANTIATE_TEST_SUITE_P(Rows, ArchitectureCodeTest,
                         testing::Values(MachineRow{"x86_64", "AMD64"}, MachineRow{"aarch64", "ARM64"},
                                         MachineRow{"i386", "IA32"}, MachineRow{"i686", "IA32"},
                                         MachineRow{"armv7l", "ARM"}, MachineRow{"arm", "ARM"},
                                         MachineRow{"riscv64", "Unknown"}, MachineRow{"ppc64le", "Unknown"},
                                         MachineRow{"", "Unknown"}));

}  // namespace
