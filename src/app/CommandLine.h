// What the command line asks for. Every word must be one of the options:
// a typo never starts a bridge or closes a running one.
#pragma once

#include <string>

enum class CommandMode {
  Run,
  Help,
  Version,
  Status,
  Monitor,
  Install,
  Uninstall,
  NotUnderstood,
};

struct Command {
  CommandMode mode = CommandMode::Run;
  bool json = false;          // --status --json
  std::string notUnderstood;  // the first word that is not an option
};

// The words are separated by spaces or tabs, as Windows hands the command
// line over and as main joins them; a word in double quotes counts as the
// bare word. Asking for help or the version wins over everything else, so
// that it never closes a running bridge; of the rest, --status, --monitor,
// --uninstall and --install win in that order.
Command ParseCommandLine(const std::string& commandLine);
