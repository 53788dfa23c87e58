// The Windows forms of the platform services that the portable suites
// replace or cannot observe: the debugger output, the two library searches
// and the keyboard layout.
#include <gtest/gtest.h>

#include <windows.h>

#include <ios>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/DebugLog.h"
#include "platform/DynamicLibrary.h"
#include "platform/Keyboard.h"

namespace {

// What a debugger would see: OutputDebugStringW raises an exception with the
// text (length with terminator, then the text): the UTF-16 text on Windows;
// Wine raises only the second one, with the text in the ANSI code page.
std::mutex gCaughtMutex;
std::wstring gCaughtWide;
std::string gCaughtAnsi;

LONG CALLBACK CatchDebugText(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const bool wide = record->ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C;
  if ((!wide && record->ExceptionCode != DBG_PRINTEXCEPTION_C) || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  std::lock_guard<std::mutex> guard(gCaughtMutex);
  const std::size_t length = record->ExceptionInformation[0] > 0 ? record->ExceptionInformation[0] - 1 : 0;
  if (wide) {
    gCaughtWide.append(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]), length);
  } else {
    gCaughtAnsi.append(reinterpret_cast<const char*>(record->ExceptionInformation[1]), length);
  }
  return EXCEPTION_CONTINUE_EXECUTION;  // handled, as a debugger does
}

TEST(DebugLog, ALineReachesTheDebuggerConvertedFromUtf8) {
  void* handler = ::AddVectoredExceptionHandler(1, CatchDebugText);
  ASSERT_NE(handler, nullptr);
  platform::WriteDebugLine(
      "Analytics: Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x9C\x93");  // Grüße ✓ in UTF-8
  ::RemoveVectoredExceptionHandler(handler);
  const std::wstring expected = L"Analytics: Gr\u00FC\u00DFe \u2713\n";
  std::lock_guard<std::mutex> guard(gCaughtMutex);
  if (!gCaughtWide.empty()) {
    EXPECT_EQ(gCaughtWide, expected);
  } else {
    // Text passed on as UTF-8 bytes would arrive here as "GrÃ¼ÃŸe".
    char ansi[64] = {};
    ::WideCharToMultiByte(CP_ACP, 0, expected.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
    EXPECT_EQ(gCaughtAnsi, ansi);
  }
}

TEST(DynamicLibrary, TheSystemSearchIgnoresALibraryBesideTheProgramTheDefaultSearchFindsIt) {
  // First: once a library is loaded, Windows hands it out by name to either search.
  EXPECT_FALSE(
      platform::DynamicLibrary::Open("quorvane-test-library.dll", platform::DynamicLibrary::Search::SystemOnly));
  const auto beside =
      platform::DynamicLibrary::Open("quorvane-test-library.dll", platform::DynamicLibrary::Search::Default);
  ASSERT_TRUE(beside);
  const auto answer = beside.Get<int (*)()>("QuorvaneTestLibraryAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(beside.Symbol("NoSuchFunction"), nullptr);

  const auto system = platform::DynamicLibrary::Open("kernel32.dll", platform::DynamicLibrary::Search::SystemOnly);
  ASSERT_TRUE(system);
  EXPECT_NE(system.Symbol("GetTickCount"), nullptr);
}

TEST(DynamicLibrary, MovingHandsTheLibraryOver) {
  auto first = platform::DynamicLibrary::Open("quorvane-test-library.dll", platform::DynamicLibrary::Search::Default);
  ASSERT_TRUE(first);
  platform::DynamicLibrary second = std::move(first);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(second.Symbol("QuorvaneTestLibraryAnswer"), nullptr);
}

struct CharacterRow {
  char character;
  int virtualKey;
};

void PrintTo(const CharacterRow& row, std::ostream* os) {
  *os << "'" << row.character << "' -> virtual key 0x" << std::hex << row.virtualKey;
}

class ResolveCharacterTest : public testing::TestWithParam<CharacterRow> {};

// The layout's key, without the modifiers a character also needs (US layout).
TEST_P(ResolveCharacterTest, GivesTheKeyOfTheLayout) {
  EXPECT_EQ(platform::SystemKeyboard().ResolveCharacter(GetParam().character), GetParam().virtualKey);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResolveCharacterTest,
                         testing::Values(CharacterRow{'a', 'A'}, CharacterRow{'A', 'A'}, CharacterRow{'7', '7'},
                                         CharacterRow{'!', '1'}, CharacterRow{' ', VK_SPACE},
                                         CharacterRow{'+', VK_OEM_PLUS}, CharacterRow{'/', VK_OEM_2}));

}  // namespace
