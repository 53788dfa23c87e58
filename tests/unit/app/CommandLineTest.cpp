/*
 * Checks ParseCommandLine against a table: a raw command line goes in, and the mode, the json flag
 * and the rejected word that come back must match the row. The single test parses every row and
 * compares all three results, so a row also fails when an option changes something it should leave
 * alone.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  const char* commandLine;
  CommandMode mode;
  bool json;
  // Empty in the accepted rows, but also where the rejected word is a quoted empty one, so only
  // the mode tells the two apart.
  const char* notUnderstood;
};

TEST(CommandLine, EveryWordMustBeAnOption) {
  // Position does not decide the mode: Uninstall wins as the last word over Install, Status as the
  // first. An unknown word beats even Help, so --help --bogus gives NotUnderstood. The flag --json
  // stands only beside --status, before or after it; alone or with --monitor it is itself the
  // rejected word.
  const Row rows[] = {
      {"", CommandMode::Run, false, ""},
      {"   \t ", CommandMode::Run, false, ""},
      {"--install", CommandMode::Install, false, ""},
      {" --install ", CommandMode::Install, false, ""},
      {"\"--install\"", CommandMode::Install, false, ""},
      {"--uninstall", CommandMode::Uninstall, false, ""},
      {"--install --uninstall", CommandMode::Uninstall, false, ""},
      {"--status", CommandMode::Status, false, ""},
      {"--status --json", CommandMode::Status, true, ""},
      {"--json\t--status", CommandMode::Status, true, ""},
      {"--monitor", CommandMode::Monitor, false, ""},
      {"--status --install", CommandMode::Status, false, ""},
      {"--help", CommandMode::Help, false, ""},
      {"-h", CommandMode::Help, false, ""},
      {"--uninstall --help", CommandMode::Help, false, ""},
      {"--version", CommandMode::Version, false, ""},
      {"-V", CommandMode::Version, false, ""},
      {"--install --version", CommandMode::Version, false, ""},
      // Typos and near misses start nothing.
      {"--staus", CommandMode::NotUnderstood, false, "--staus"},
      {"status", CommandMode::NotUnderstood, false, "status"},
      {"--INSTALL", CommandMode::NotUnderstood, false, "--INSTALL"},
      {"foo--uninstallbar", CommandMode::NotUnderstood, false, "foo--uninstallbar"},
      {"--install=yes", CommandMode::NotUnderstood, false, "--install=yes"},
      {"--helpme", CommandMode::NotUnderstood, false, "--helpme"},
      {"-v", CommandMode::NotUnderstood, false, "-v"},
      {"--help --bogus", CommandMode::NotUnderstood, false, "--bogus"},
      {"--json", CommandMode::NotUnderstood, false, "--json"},
      {"--monitor --json", CommandMode::NotUnderstood, false, "--json"},
      {"\"\"", CommandMode::NotUnderstood, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("command line: [") + row.commandLine + "]");
    const Command command = ParseCommandLine(row.commandLine);
    EXPECT_EQ(command.mode, row.mode);
    EXPECT_EQ(command.json, row.json);
    EXPECT_EQ(command.notUnderstood, row.notUnderstood);
  }
}

}  // namespace
