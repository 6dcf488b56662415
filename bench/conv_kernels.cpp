// The codec encoder's stride-1 convolutions (its first convolution and the two of each residual
// block, at the lengths one 1920-sample frame gives them with their streaming state) through the
// hand-written convolution and through the library's, at batch 1 and 64, one after the other
// for each shape: the library on its own thread team, which is let go before ours run.
//
// Usage: conv_kernels [--quick] [--threads N]

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cstdio>
#include <vector>

#include "model/kernel_pool.h"
#include "model/conv_kernels.h"

#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/bench_timing.h"

namespace {

using zorvi::bench::Clock;

struct Shape {
  const char* layer;
  int64_t in, out, kernel, length;
};

// in -> out channels, kernel, input length for one frame (the output is 1920 >> 2·stage).
const std::vector<Shape> kShapes = {
    {"first", 1, 64, 7, 1926},
    {"block 1, kernel 3", 64, 32, 3, 1922},
    {"block 1, kernel 1", 32, 64, 1, 1920},
    {"block 2, kernel 3", 128, 64, 3, 482},
    {"block 2, kernel 1", 64, 128, 1, 480},
    {"block 3, kernel 3", 256, 128, 3, 98},
    {"block 3, kernel 1", 128, 256, 1, 96},
    {"block 4, kernel 3", 512, 256, 3, 18},
    {"block 4, kernel 1", 256, 512, 1, 16},
};

double ms_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int run(int argc, char** argv) {
  const auto options = zorvi::bench::parse_shared_options(argc, argv, false);
  if (!options) return 2;
  c10::InferenceMode inference;
  const int runs = options->quick ? 5 : 21;
  std::printf(
      "stride-1 convolutions of the codec encoder, f32, %d intra-op threads, %d runs each, "
      "%s\n\n",
      zorvi::kernels::kernel_threads(), runs, zorvi::bench::load_average_text().c_str());
  std::printf(
      "| layer | in | out | kernel | batch | GFLOP | library ms | ours ms | library "
      "GFLOP/s | ours GFLOP/s |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const int64_t batch : {int64_t{1}, int64_t{64}}) {
    for (const auto& s : kShapes) {
      const auto x = at::randn({batch, s.in, s.length});
      const auto w = at::randn({s.out, s.in, s.kernel});
      const auto b = at::randn({s.out});
      const double lib = zorvi::bench::library_median_ms(runs, zorvi::kernels::kernel_threads(),
                                                         [&] { at::conv1d(x, w, b); });
      std::vector<double> ours;
      bool declined = false;
      for (int i = 0; i < runs + 1; ++i) {
        const double o = ms_of([&] {
          declined = !zorvi::kernels::stride_one_conv1d(std::nullopt, x, w, b, 1).has_value();
        });
        if (i == 0) continue;  // warm-up
        ours.push_back(o);
      }
      const double gflop =
          2.0 * static_cast<double>(batch * s.out * s.in * s.kernel * (s.length - s.kernel + 1)) /
          1e9;
      const double own = zorvi::bench::median(ours);
      std::printf("| %s | %ld | %ld | %ld | %ld | %.3f | %.3f | ", s.layer, static_cast<long>(s.in),
                  static_cast<long>(s.out), static_cast<long>(s.kernel), static_cast<long>(batch),
                  gflop, lib);
      if (declined) {
        std::printf("declines (the library's) | %.0f | |\n", gflop / lib * 1e3);
      } else {
        std::printf("%.3f | %.0f | %.0f |\n", own, gflop / lib * 1e3, gflop / own * 1e3);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zorvi::bench::run_reporting_errors([&] { return run(argc, argv); });
}
