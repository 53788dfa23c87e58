/*
 * Turns the command line into one Command. The text is split into words, each word sets a flag,
 * and only after the last word is a mode picked from the flags, so the order in which options are
 * typed changes nothing. A word that is no option ends the parse at once.
 */
#include "app/CommandLine.h"

#include <vector>

namespace {

std::vector<std::string> SplitWords(const std::string& commandLine) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so it is stored without a second copy of this code after
  // the loop.
  for (char c : commandLine + ' ') {
    if (c != ' ' && c != '\t') {
      word += c;
      continue;
    }
    if (word.empty()) continue;
    // Quotes come off only after the split, so they hold no blanks together; the length test keeps
    // a lone quote from counting as both ends.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    words.push_back(word);
    word.clear();
  }
  return words;
}

}  // namespace

Command ParseCommandLine(const std::string& commandLine) {
  bool help = false, version = false, status = false, json = false, monitor = false, install = false, uninstall = false;
  Command command;
  for (const std::string& word : SplitWords(commandLine)) {
    if (word == "--help" || word == "-h") {
      help = true;
    } else if (word == "--version" || word == "-V") {
      version = true;
    } else if (word == "--status") {
      status = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--monitor") {
      monitor = true;
    } else if (word == "--install") {
      install = true;
    } else if (word == "--uninstall") {
      uninstall = true;
    } else {
      command.mode = CommandMode::NotUnderstood;
      command.notUnderstood = word;
      return command;
    }
  }
  // --json qualifies --status alone; elsewhere it would be ignored unseen.
  if (json && !status && !help && !version) {
    command.mode = CommandMode::NotUnderstood;
    command.notUnderstood = "--json";
    return command;
  }
  command.json = json;
  if (help) {
    command.mode = CommandMode::Help;
  } else if (version) {
    command.mode = CommandMode::Version;
  } else if (status) {
    command.mode = CommandMode::Status;
  } else if (monitor) {
    command.mode = CommandMode::Monitor;
  } else if (uninstall) {
    command.mode = CommandMode::Uninstall;
  } else if (install) {
    command.mode = CommandMode::Install;
  }
  return command;
}
