// The Windows entry point (Windows subsystem, no console): the loader hands over the command line
// after the program name, in the ANSI code page. The declaration matches <windows.h>'s without
// including it. It cannot share a file with the portable WinMain, a C++ overload of the same name.
struct HINSTANCE__;

int RunWithCommandLine(const char* commandLine);

extern "C" int __stdcall WinMain(HINSTANCE__*, HINSTANCE__*, char* commandLine, int) {
  return RunWithCommandLine(commandLine);
}
