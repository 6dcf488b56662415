#pragma once
// The options the model benchmarks share: --quick, --threads N and --models DIR.

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bench/bench_timing.h"
#include "bench/bench_usage.h"
#include "model/cpu_memory.h"
#include "model/cpu_threads.h"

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

// For a benchmark that takes only the shared options: sets the process's thread pools, then
// reads them. --help prints the usage line and ends the program; anything else is refused with it
// and gives nothing.
inline std::optional<SharedOptions> parse_shared_options(int argc, char** argv,
                                                         bool takes_models = true) {
  configure_cpu_thread_pools();  // --threads may set both again
  keep_step_memory_in_heap();
  SharedOptions options;
  for (int i = 1; i < argc; ++i) {
    if (is_help(argv[i]) || !take_shared_option(argc, argv, i, options) ||
        (!takes_models && !options.models_dir.empty())) {
      const int status = usage(
          argv[0],
          takes_models ? " [--quick] [--threads N] [--models DIR]" : " [--quick] [--threads N]",
          argv[i]);
      if (status == 0) std::exit(0);
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace zorvi::bench
