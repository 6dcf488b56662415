// The batch-1 step's RMS norms (one row of the depth transformer's 512 and the main
// transformer's 1024 values, and 8 rows of 1024) in f32 and bf16: the library's ops, the plain
// loop (what a CPU without AVX2 runs) and the 8-lane form, the row hot in the cache. Each layer
// of the step takes two of them on its calling thread while the kernel pool waits.
//
// Usage: norm_kernels [--quick]

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "model/cpu_features.h"
#include "model/norm_kernels.h"

#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/bench_timing.h"

namespace {

using zorvi::bench::Clock;

// Median over `runs` of the time per call of `calls` calls, in microseconds.
double us_per_call(int runs, int calls, const std::function<void()>& f) {
  std::vector<double> times;
  for (int r = 0; r <= runs; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (r > 0) times.push_back(us / calls);  // the first run warms up
  }
  return zorvi::bench::median(times);
}

int run(int argc, char** argv) {
  const auto options = zorvi::bench::parse_shared_options(argc, argv, false);
  if (!options) return 2;
  c10::InferenceMode inference;
  namespace k = zorvi::kernels;
  const int runs = options->quick ? 5 : 21, calls = 2000;
  std::printf("RMS norm of a hot row, one thread, median of %d runs of %d calls, %s\n\n", runs,
              calls, zorvi::bench::load_average_text().c_str());
  std::printf(
      "| dtype | rows | width | library us | plain loop us | 8-lane us |\n"
      "|---|---|---|---|---|---|\n");
  struct Shape {
    int64_t rows, width;
  };
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (const Shape s : {Shape{1, 512}, Shape{1, 1024}, Shape{8, 1024}}) {
      const auto x = at::randn({s.rows, 1, s.width}).to(dtype);
      const auto w = at::randn({s.width}).to(dtype);
      const double library = us_per_call(runs, calls, [&] {
        const auto xf = x.to(at::kFloat);
        (xf * at::rsqrt(xf.square().mean(-1, true) + 1e-8)).to(dtype) * w;
      });
      double plain = 0;
      {
        const k::KernelIsaCap cap(k::KernelIsa::baseline);
        plain = us_per_call(runs, calls, [&] { k::rms_norm(x, w, 1e-8); });
      }
      std::printf("| %s | %ld | %ld | %.2f | %.2f | ", c10::toString(dtype),
                  static_cast<long>(s.rows), static_cast<long>(s.width), library, plain);
      if (k::cpu_has_avx2()) {
        std::printf("%.2f |\n", us_per_call(runs, calls, [&] { k::rms_norm(x, w, 1e-8); }));
      } else {
        std::printf("(no AVX2) |\n");
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zorvi::bench::run_reporting_errors([&] { return run(argc, argv); });
}
