// Stands in for netsh.exe in a test prefix's system directory: appends its
// arguments, tab-separated, as one line to the file that
// QUORVANE_NETSH_RECORD names, and exits with QUORVANE_NETSH_EXIT (0 unless
// given), as a firewall that refuses the change would.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* path = std::getenv("QUORVANE_NETSH_RECORD");
  if (path == nullptr) return 3;
  std::FILE* record = std::fopen(path, "a");
  if (record == nullptr) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(record, i == 1 ? "%s" : "\t%s", argv[i]);
  std::fprintf(record, "\n");
  if (std::fclose(record) != 0) return 3;
  const char* exitCode = std::getenv("QUORVANE_NETSH_EXIT");
  return exitCode ? std::atoi(exitCode) : 0;
}
