#pragma once
// Percentiles of measured times and the machine's load, for benchmarks that report tails and run
// on a machine shared with other work.

#include <dlfcn.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zorvi::bench {

// Nearest-rank percentile (q in [0, 1]) of `values`; 0 for none.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// "load average 1.23 4.56 7.89" over the last 1, 5 and 15 minutes.
inline std::string load_average_text() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

// Intra-op threads of libtorch and of OpenBLAS's own pool, which libtorch's setting does not
// reach and which otherwise spins on a busy machine.
inline void set_intra_op_threads(int n) {
  at::set_num_threads(n);
  using SetThreads = void (*)(int);
  if (auto* f = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) f(n);
}

}  // namespace zorvi::bench
