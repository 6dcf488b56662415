#pragma once
// The usage line every benchmark prints for --help, and with which it refuses an argument it
// does not take.

#include <cstdio>
#include <cstring>

namespace zorvi::bench {

inline bool is_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// For `arg`, the argument the benchmark stopped at: --help prints the usage line on stdout and
// gives status 0; anything else is refused on stderr with status 2.
inline int usage(const char* program, const char* options, const char* arg) {
  const bool asked = is_help(arg);
  if (!asked) std::fprintf(stderr, "%s: cannot take the argument %s\n", program, arg);
  std::fprintf(asked ? stdout : stderr, "usage: %s%s\n", program, options);
  return asked ? 0 : 2;
}

// For a benchmark without options: the status to end with when it was given any argument.
inline bool refuses_arguments(int argc, char** argv, int& status) {
  if (argc < 2) return false;
  status = usage(argv[0], "", argv[1]);
  return true;
}

}  // namespace zorvi::bench
