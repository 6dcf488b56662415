#pragma once
// The options the model benchmarks share: --quick, --threads N and --models DIR.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_timing.h"

namespace zorvi::bench {

struct SharedOptions {
  bool quick = false;
  std::string models_dir;  // empty: the benchmark's default
};

// Takes argv[i], and its value, when it is one of the shared options (--threads is applied at
// once); false leaves it to the benchmark's own options.
inline bool take_shared_option(int argc, char** argv, int& i, SharedOptions& options) {
  if (std::strcmp(argv[i], "--quick") == 0) {
    options.quick = true;
  } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
    set_threads(std::max(1, std::atoi(argv[++i])));
  } else if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) {
    options.models_dir = argv[++i];
  } else {
    return false;
  }
  return true;
}

}  // namespace zorvi::bench
