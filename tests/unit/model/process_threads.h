#pragma once
// The process's thread count, as the kernel reports it: for tests of who starts threads.

#include <fstream>
#include <string>

namespace zorvi::testing {

inline int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace zorvi::testing
