#include "model/norm_kernels.h"

#include <c10/util/BFloat16.h>

#include "model/cpu_features.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <type_traits>

namespace zorvi::kernels {

namespace {

// The eight partial sums of sum_of added up, after the values past the last whole eight went
// into the first.
float sum_of_parts(const float (&part)[8]) {
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// Σ f(x[j]) with eight partial sums: a single running sum would wait on every add.
template <typename T, class F>
float sum_of(const T* x, int64_t d, const F& f) {
  float part[8] = {};
  int64_t j = 0;
  for (; j + 8 <= d; j += 8)
    for (int i = 0; i < 8; ++i) part[i] += f(static_cast<float>(x[j + i]));
  for (; j < d; ++j) part[0] += f(static_cast<float>(x[j]));
  return sum_of_parts(part);
}

// The squares of the n values past the last whole eight, into the first partial sum as sum_of
// adds them. Kept out of the 8-lane form's function, whose fma target would fuse them.
template <typename T>
__attribute__((noinline)) void add_tail_squares(const T* x, int64_t n, float (&part)[8]) {
  for (int64_t j = 0; j < n; ++j) {
    const auto v = static_cast<float>(x[j]);
    part[0] += v * v;
  }
}

float inverse_rms(float sum, int64_t d, float eps) {
  return 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
}

template <typename T>
void rms_rows_scalar(const T* x, const T* w, T* y, int64_t rows, int64_t d, float eps) {
  for (int64_t r = 0; r < rows; ++r, x += d, y += d) {
    const float inv = inverse_rms(sum_of(x, d, [](float v) { return v * v; }), d, eps);
    for (int64_t c = 0; c < d; ++c)
      y[c] = static_cast<T>(static_cast<float>(x[c]) * inv * static_cast<float>(w[c]));
  }
}

#ifdef ZORVI_X86_KERNELS
// rms_rows_scalar in 8 lanes, with its bits: lane i holds partial sum i of sum_of, each square
// rounded before it is added (keep_unfused), and each output is the same two
// products rounded as static_cast<T> rounds. In bf16 the scalar form's per-value rounding was
// most of its time, on the calling thread of every batch-1 layer, twice.
template <typename T>
ZORVI_AVX2 void rms_rows8(const T* x, const T* w, T* y, int64_t rows, int64_t d, float eps) {
  const int64_t whole = d / 8 * 8;
  for (int64_t r = 0; r < rows; ++r, x += d, y += d) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t j = 0; j < whole; j += 8) {
      const __m256 v = load8(x + j);
      __m256 square = _mm256_mul_ps(v, v);
      keep_unfused(square);
      acc = _mm256_add_ps(acc, square);
    }
    alignas(32) float part[8];
    _mm256_store_ps(part, acc);
    add_tail_squares(x + whole, d - whole, part);
    const float inv = inverse_rms(sum_of_parts(part), d, eps);
    const __m256 by = _mm256_set1_ps(inv);
    for (int64_t c = 0; c < whole; c += 8)
      store8(y + c, _mm256_mul_ps(_mm256_mul_ps(load8(x + c), by), load8(w + c)));
    for (int64_t c = whole; c < d; ++c)
      y[c] = static_cast<T>(static_cast<float>(x[c]) * inv * static_cast<float>(w[c]));
  }
}
#endif

template <typename T>
void rms_rows(const T* x, const T* w, T* y, int64_t rows, int64_t d, float eps) {
#ifdef ZORVI_X86_KERNELS
  if (cpu_has_avx2()) {
    rms_rows8(x, w, y, rows, d, eps);
    return;
  }
#endif
  rms_rows_scalar(x, w, y, rows, d, eps);
}

template <typename T>
void layer_rows(const T* x, const T* w, const T* b, T* y, int64_t rows, int64_t d, float eps) {
  const auto n = static_cast<float>(d);
  for (int64_t r = 0; r < rows; ++r, x += d, y += d) {
    // Two passes over a row in L1: the variance from the centred values, not E[x²] - E[x]²,
    // which cancels badly for rows far from zero.
    const float mean = sum_of(x, d, [](float v) { return v; }) / n;
    const float var = sum_of(x, d, [mean](float v) { return (v - mean) * (v - mean); }) / n;
    const float inv = 1.0f / std::sqrt(var + eps);
    for (int64_t c = 0; c < d; ++c)
      y[c] = static_cast<T>((static_cast<float>(x[c]) - mean) * inv * static_cast<float>(w[c]) +
                            static_cast<float>(b[c]));
  }
}

// x and its per-channel parameters as the kernels take them: CPU, f32 or bf16 alike, strided,
// the parameters (d) over x's last dimension, something to normalise.
bool takes(const at::Tensor& x, const at::Tensor& weight) {
  const auto dtype = x.scalar_type();
  if (!x.device().is_cpu() || !weight.device().is_cpu() || weight.scalar_type() != dtype ||
      (dtype != at::kFloat && dtype != at::kBFloat16) || x.layout() != at::kStrided)
    return false;
  return x.dim() != 0 && weight.dim() == 1 && x.size(-1) == weight.size(0) && x.numel() != 0;
}

// Values per chunk of rows: a few rows stay on the calling thread, where waking the intra-op
// threads would cost more than the norm; a batched step's rows are shared out (64 rows of 1024
// took 30 to 50 us in f32 and 140 to 160 us in bf16 on one thread, twice a layer while the other
// threads waited).
constexpr int64_t kChunkValues = 8192;

// f(x, params, y, rows) on the tensors' f32 or bf16 data, each contiguous, once per chunk of
// rows of d values, x and y at the chunk's first row.
template <std::size_t N, class F>
at::Tensor normalised(const at::Tensor& x, const std::array<at::Tensor, N>& params, int64_t d,
                      const F& f) {
  const at::Tensor xc = x.contiguous();
  std::array<at::Tensor, N> pc;
  for (std::size_t i = 0; i < N; ++i) pc[i] = params[i].contiguous();
  auto y = at::empty(x.sizes(), x.options());
  const int64_t rows = x.numel() / d;
  const auto run = [&](const auto* xp, auto* yp) {
    parallel_chunks(rows, std::max<int64_t>(1, kChunkValues / d),
                    [&](int64_t a, int64_t b) { f(xp + a * d, pc, yp + a * d, b - a); });
  };
  if (x.scalar_type() == at::kFloat) {
    run(xc.data_ptr<float>(), y.data_ptr<float>());
  } else {
    using bf16 = c10::BFloat16;
    run(xc.data_ptr<bf16>(), y.data_ptr<bf16>());
  }
  return y;
}

}  // namespace

std::optional<at::Tensor> rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  if (!takes(x, weight)) return std::nullopt;
  const int64_t d = weight.size(0);
  const auto e = static_cast<float>(eps);
  return normalised(x, std::array{weight}, d,
                    [&](const auto* xp, const auto& p, auto* yp, int64_t rows) {
                      using T = std::remove_cv_t<std::remove_pointer_t<decltype(xp)>>;
                      rms_rows(xp, p[0].template data_ptr<T>(), yp, rows, d, e);
                    });
}

std::optional<at::Tensor> layer_norm(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias, double eps) {
  if (!takes(x, weight) || bias.scalar_type() != x.scalar_type() || !bias.device().is_cpu() ||
      !bias.sizes().equals(weight.sizes()))
    return std::nullopt;
  const int64_t d = weight.size(0), rows = x.numel() / d;
  if (rows > kMaxLayerNormRows) return std::nullopt;
  const auto e = static_cast<float>(eps);
  return normalised(x, std::array{weight, bias}, d,
                    [&](const auto* xp, const auto& p, auto* yp, int64_t chunk_rows) {
                      using T = std::remove_cv_t<std::remove_pointer_t<decltype(xp)>>;
                      layer_rows(xp, p[0].template data_ptr<T>(), p[1].template data_ptr<T>(), yp,
                                 chunk_rows, d, e);
                    });
}

}  // namespace zorvi::kernels
