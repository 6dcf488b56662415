// Many-row products x (rows, in) · Wᵀ at the mid-size model's widths (1024-wide attention and
// 4096-wide feed-forward layers) through the hand-written kernels and the library's linear, in
// f32 and bf16, for 9 to 256 rows. Beside them: the kernel peak at the same thread count, every
// thread running the same register-only fmas (f32) or pair dot products (bf16) that the tiles
// issue, 24 independent sums each; on a CPU with AVX2 but no AVX-512, the 8-lane fmas of its
// tiles (both dtypes), 12 sums each. Ours and the peak run in turns, so both see the same
// machine; the library runs before them for each shape, on its own thread team, let go before
// ours run.
//
// Usage: linear_kernels [--quick] [--threads N]

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "model/kernel_pool.h"
#include "model/cpu_features.h"
#include "model/matvec_kernels.h"
#include "model/parallel_chunks.h"

#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/bench_timing.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BENCH_X86 1
#endif

namespace {

using zorvi::bench::Clock;

struct Shape {
  const char* layer;
  int64_t in, out;
};

const std::vector<Shape> kShapes = {
    {"attention in", 1024, 3072},
    {"attention out", 1024, 1024},
    {"feed-forward in", 1024, 8192},
    {"feed-forward out", 4096, 1024},
};

double ms_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

#ifdef BENCH_X86
constexpr int kSums = 24;
constexpr int64_t kPeakSteps = int64_t{1} << 20;

// One thread's register-only loop: kSums independent accumulators, as in a 4 x 6 tile.
__attribute__((target("avx512f"), noinline)) float fma_loop(float seed) {
  __m512 acc[kSums];
  for (auto& a : acc) a = _mm512_set1_ps(seed);
  const __m512 x = _mm512_set1_ps(1.0000001f), y = _mm512_set1_ps(1e-7f);
  for (int64_t s = 0; s < kPeakSteps; ++s)
#pragma GCC unroll 24
    for (auto& a : acc) a = _mm512_fmadd_ps(x, a, y);
  __m512 sum = acc[0];
  for (int i = 1; i < kSums; ++i) sum = _mm512_add_ps(sum, acc[i]);
  return _mm512_cvtss_f32(sum);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"), noinline)) float dot_loop(float seed) {
  __m512 acc[kSums];
  for (auto& a : acc) a = _mm512_set1_ps(seed);
  const auto x = (__m512bh)_mm512_set1_epi16(0x3F80), y = (__m512bh)_mm512_set1_epi16(0x3380);
  for (int64_t s = 0; s < kPeakSteps; ++s)
#pragma GCC unroll 24
    for (auto& a : acc) a = _mm512_dpbf16_ps(a, x, y);
  __m512 sum = acc[0];
  for (int i = 1; i < kSums; ++i) sum = _mm512_add_ps(sum, acc[i]);
  return _mm512_cvtss_f32(sum);
}

// The AVX2 tiles' loop: 3 x 4 sums of 8 lanes.
constexpr int kSums8 = 12;
__attribute__((target("avx2,fma"), noinline)) float fma_loop8(float seed) {
  __m256 acc[kSums8];
  for (auto& a : acc) a = _mm256_set1_ps(seed);
  const __m256 x = _mm256_set1_ps(1.0000001f), y = _mm256_set1_ps(1e-7f);
  for (int64_t s = 0; s < kPeakSteps; ++s)
#pragma GCC unroll 12
    for (auto& a : acc) a = _mm256_fmadd_ps(x, a, y);
  __m256 sum = acc[0];
  for (int i = 1; i < kSums8; ++i) sum = _mm256_add_ps(sum, acc[i]);
  return _mm256_cvtss_f32(sum);
}

enum class PeakLoop { fma16, dot16, fma8 };

// GFLOP/s of every intra-op thread running the loop at once (2 flops per f32 lane per fma, 4
// per pair dot product).
double peak_gflops(PeakLoop loop) {
  const int threads = zorvi::kernels::kernel_threads();
  std::vector<float> sink(static_cast<size_t>(threads));
  const double ms = ms_of([&] {
    zorvi::kernels::parallel_for(0, threads, 1, [&](int64_t a, int64_t b) {
      for (int64_t i = a; i < b; ++i)
        sink[static_cast<size_t>(i)] = loop == PeakLoop::dot16   ? dot_loop(1.0f)
                                       : loop == PeakLoop::fma16 ? fma_loop(1.0f)
                                                                 : fma_loop8(1.0f);
    });
  });
  const double flops_per_step = loop == PeakLoop::dot16   ? kSums * 16.0 * 4.0
                                : loop == PeakLoop::fma16 ? kSums * 16.0 * 2.0
                                                          : kSums8 * 8.0 * 2.0;
  return flops_per_step * static_cast<double>(kPeakSteps) * threads / ms / 1e6;
}
#endif

int run(int argc, char** argv) {
  const auto options = zorvi::bench::parse_shared_options(argc, argv, false);
  if (!options) return 2;
  c10::InferenceMode inference;
  const int runs = options->quick ? 5 : 15;
  const std::vector<int64_t> row_counts =
      options->quick ? std::vector<int64_t>{9, 64} : std::vector<int64_t>{9, 16, 32, 64, 128, 256};
  const bool bf16_dot = zorvi::kernels::cpu_has_bf16_dot();
  std::printf(
      "many-row products, %d intra-op threads, %d runs each (medians), %s kernels, bf16 dot "
      "product %s, %s\n\n",
      zorvi::kernels::kernel_threads(), runs,
      zorvi::kernels::cpu_has_avx512() ? "AVX-512"
      : zorvi::kernels::cpu_has_avx2() ? "AVX2"
                                       : "no",
      bf16_dot ? "present" : "absent", zorvi::bench::load_average_text().c_str());
  std::printf(
      "| layer | dtype | rows | GFLOP | library ms | ours ms | library GFLOP/s | ours "
      "GFLOP/s | peak GFLOP/s |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const auto dtype : {at::kFloat, at::kBFloat16}) {
    for (const auto& s : kShapes) {
      for (const int64_t rows : row_counts) {
        const auto x = at::randn({rows, s.in}).to(dtype);
        const auto w = at::randn({s.out, s.in}).to(dtype);
        const double lib = zorvi::bench::library_median_ms(runs, zorvi::kernels::kernel_threads(),
                                                           [&] { at::linear(x, w); });
        std::vector<double> ours, peak;
        bool declined = false;
        for (int i = 0; i < runs + 1; ++i) {
          const double o = ms_of([&] {
            declined = !zorvi::kernels::small_batch_linear(x, w, std::nullopt).has_value();
          });
#ifdef BENCH_X86
          if (zorvi::kernels::cpu_has_avx512() && (dtype == at::kFloat || bf16_dot))
            peak.push_back(peak_gflops(dtype == at::kFloat ? PeakLoop::fma16 : PeakLoop::dot16));
          else if (zorvi::kernels::cpu_has_avx2())
            peak.push_back(peak_gflops(PeakLoop::fma8));
#endif
          if (i == 0) continue;  // warm-up
          ours.push_back(o);
        }
        const double gflop = 2.0 * static_cast<double>(rows * s.in * s.out) / 1e9;
        const double own = zorvi::bench::median(ours);
        std::printf("| %s | %s | %ld | %.3f | %.3f | ", s.layer, c10::toString(dtype),
                    static_cast<long>(rows), gflop, lib);
        if (declined) {
          std::printf("declines (the library's) | %.0f | | ", gflop / lib * 1e3);
        } else {
          std::printf("%.3f | %.0f | %.0f | ", own, gflop / lib * 1e3, gflop / own * 1e3);
        }
        if (peak.empty()) {
          std::printf("no kernels |\n");
        } else {
          std::printf("%.0f |\n", zorvi::bench::median(peak));
        }
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zorvi::bench::run_reporting_errors([&] { return run(argc, argv); });
}
