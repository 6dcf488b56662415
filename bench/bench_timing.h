#pragma once
// Timing helpers shared by the benchmarks: medians of repeated runs and the machine's read
// bandwidth, measured in the same run so that ratios to the bandwidth bound stay honest.

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace zorvi::bench {

using Clock = std::chrono::steady_clock;

// Median wall time of `runs` calls of `f`, in seconds.
inline double median_seconds(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Read bandwidth in bytes per second: a reduction over a buffer far larger than the caches,
// on the threads libtorch is set to use.
inline double measure_bandwidth() {
  auto big = at::ones({int64_t{256} * 1024 * 1024}, at::kFloat);  // 1 GiB
  at::sum(big);
  const double s = median_seconds(7, [&] { at::sum(big).item<float>(); });
  return static_cast<double>(big.numel() * big.element_size()) / s;
}

}  // namespace zorvi::bench
