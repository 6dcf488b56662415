#pragma once
// Timing helpers shared by the benchmarks: medians of repeated runs and the machine's read
// bandwidth, measured in the same run so that ratios to the bandwidth bound stay honest.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model/cpu_threads.h"
#include "model/kernel_pool.h"

namespace zorvi::bench {

using Clock = std::chrono::steady_clock;

// The kernels' intra-op threads; libtorch's operators and OpenBLAS stay on the calling thread (see
// model/cpu_threads.h).
inline void set_threads(int n) {
  set_cpu_threads(n);
}

// The middle value (the upper middle of an even count); 0 for no values.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The nearest-rank percentile of `values` (q in [0, 1]): the smallest value with at least
// q * n values at or below it. 0 for no values.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

// "load average 1.23 4.56 7.89" over the last 1, 5 and 15 minutes: benchmarks run on machines
// shared with other work, and their tables say how busy it was.
inline std::string load_average_text() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

// Median wall time, in ms, of `runs` calls of one of libtorch's own operators on `threads`
// threads of its OpenMP team, after a warm-up call. The process keeps libtorch's operators on
// their caller's thread (model/cpu_threads.h); a benchmark that compares our kernels with the
// library gives it its team here, and lets the team go before our kernels run: its threads spin
// after each call and would take the cores of the kernel pool.
inline double library_median_ms(int runs, int threads, const std::function<void()>& f) {
  at::set_num_threads(threads);
  f();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  set_cpu_threads(kernels::kernel_threads());
  release_kernel_threads();
  return median(std::move(times));
}

// Median wall time of `runs` calls of `f`, in seconds.
inline double median_seconds(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(std::move(times));
}

// Median wall times, in seconds, of `runs` calls of `f` and of `bound`, called in turns so
// that both see the same machine.
struct PairedTimes {
  double f = 0;
  double bound = 0;
};
inline PairedTimes median_seconds_in_turns(int runs, const std::function<void()>& f,
                                           const std::function<void()>& bound) {
  std::vector<double> f_times, bound_times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    auto middle = Clock::now();
    bound();
    f_times.push_back(std::chrono::duration<double>(middle - start).count());
    bound_times.push_back(std::chrono::duration<double>(Clock::now() - middle).count());
  }
  return {median(std::move(f_times)), median(std::move(bound_times))};
}

}  // namespace zorvi::bench
