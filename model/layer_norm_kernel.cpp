/*
 * Normalises rows of a CPU tensor over the last dimension, or returns nothing when the input is
 * outside what it handles. The entry point checks device, dtype, layout and shape first, because
 * the row loop then works on raw pointers with no checks of its own. One template serves f32 and
 * bf16, widening each value to float for the arithmetic.
 */
#include "model/layer_norm_kernel.h"

#include <c10/util/BFloat16.h>

#include <cmath>
#include <cstdint>

namespace zorvi::kernels {

namespace {

// Σ f(x[j]) with eight partial sums: a single running sum would wait on every add.
template <typename T, class F>
float sum_of(const T* x, int64_t d, const F& f) {
  float part[8] = {};
  int64_t j = 0;
  for (; j + 8 <= d; j += 8)
    for (int i = 0; i < 8; ++i) part[i] += f(static_cast<float>(x[j + i]));
  // The tail goes to part[0]: with d = 19, two blocks cover 0 to 15 and this loop adds 16 to 18.
  for (; j < d; ++j) part[0] += f(static_cast<float>(x[j]));
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

template <typename T>
void normalise_rows(const T* x, const T* w, const T* b, T* y, int64_t rows, int64_t d, float eps) {
  const auto n = static_cast<float>(d);
  for (int64_t r = 0; r < rows; ++r, x += d, y += d) {
    // Two passes over a row in L1: the variance from the centred values, not E[x²] - E[x]²,
    // which cancels badly for rows far from zero.
    const float mean = sum_of(x, d, [](float v) { return v; }) / n;
    const float var = sum_of(x, d, [mean](float v) { return (v - mean) * (v - mean); }) / n;
    // A constant row has a variance near 0; a positive eps under the root keeps inv finite there.
    const float inv = 1.0f / std::sqrt(var + eps);
    for (int64_t c = 0; c < d; ++c)
      y[c] = static_cast<T>((static_cast<float>(x[c]) - mean) * inv * static_cast<float>(w[c]) +
                            static_cast<float>(b[c]));
  }
}

}  // namespace

std::optional<at::Tensor> layer_norm(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias, double eps) {
  const auto dtype = x.scalar_type();
  if (!x.device().is_cpu() || !weight.device().is_cpu() || !bias.device().is_cpu() ||
      weight.scalar_type() != dtype || bias.scalar_type() != dtype ||
      (dtype != at::kFloat && dtype != at::kBFloat16) || x.layout() != at::kStrided)
    return std::nullopt;
  // An empty x leaves here, which also rules out d = 0 before the division below.
  if (x.dim() == 0 || weight.dim() != 1 || !bias.sizes().equals(weight.sizes()) ||
      x.size(-1) != weight.size(0) || x.numel() == 0)
    return std::nullopt;
  // Leading dimensions collapse into rows: shape (1, 2, 512) gives 2.
  const int64_t d = weight.size(0), rows = x.numel() / d;
  if (rows > kMaxLayerNormRows) return std::nullopt;
  // The locals keep any dense copy alive while its raw pointer is in use.
  const at::Tensor xc = x.contiguous(), wc = weight.contiguous(), bc = bias.contiguous();
  auto y = at::empty(x.sizes(), x.options());
  const auto e = static_cast<float>(eps);
  if (dtype == at::kFloat) {
    normalise_rows(xc.data_ptr<float>(), wc.data_ptr<float>(), bc.data_ptr<float>(),
                   y.data_ptr<float>(), rows, d, e);
  } else {
    using bf16 = c10::BFloat16;
    normalise_rows(xc.data_ptr<bf16>(), wc.data_ptr<bf16>(), bc.data_ptr<bf16>(),
                   y.data_ptr<bf16>(), rows, d, e);
  }
  return y;
}

}  // namespace zorvi::kernels
