// Stands in for the web browser in a test prefix, registered as the program
// that opens https addresses: appends each address it is given, one line
// each, to the file named by its first argument.
//   url_recorder <record file> <address>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::FILE* record = std::fopen(argv[1], "a");
  if (record == nullptr) return 1;
  std::fprintf(record, "%s\n", argv[2]);
  return std::fclose(record) == 0 ? 0 : 1;
}
