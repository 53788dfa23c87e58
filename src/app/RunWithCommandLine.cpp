/*
 * Enters WinMain with a std::string, turning null into empty text.
 */
#include <string>

#include "app/WinMain.h"

int RunWithCommandLine(const char* commandLine) {
  return WinMain(std::string(commandLine != nullptr ? commandLine : ""));
}
