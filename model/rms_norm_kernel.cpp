/*
 * Scales each row along the last dimension by the inverse of its root mean square, then by a
 * per-column weight. rms_norm decides whether the tensors suit the kernel and returns nullopt if
 * not; normalise_rows then computes in f32 over dense rows.
 */
#include "model/rms_norm_kernel.h"

#include <c10/util/BFloat16.h>

#include <cmath>
#include <cstdint>

namespace zorvi::kernels {

namespace {

template <typename T>
void normalise_rows(const T* x, const T* w, T* y, int64_t rows, int64_t d, float eps) {
  for (int64_t r = 0; r < rows; ++r, x += d, y += d) {
    // Eight partial sums: a single running sum would wait on every add.
    float part[8] = {};
    int64_t j = 0;
    for (; j + 8 <= d; j += 8)
      for (int i = 0; i < 8; ++i) {
        const auto v = static_cast<float>(x[j + i]);
        part[i] += v * v;
      }
    // Leftover values join the first partial sum: with d = 11, the last three go to part[0].
    for (; j < d; ++j) {
      const auto v = static_cast<float>(x[j]);
      part[0] += v * v;
    }
    // The grouping is part of the result, since float addition in another order can change the
    // last bits.
    const float sum =
        ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    // A positive eps keeps the divisor above zero for an all-zero row, which then yields zeros.
    // For the row 3, 4 with eps 0 the mean is 12.5 and inv about 0.283.
    const float inv = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    for (int64_t c = 0; c < d; ++c)
      y[c] = static_cast<T>(static_cast<float>(x[c]) * inv * static_cast<float>(w[c]));
  }
}

}  // namespace

std::optional<at::Tensor> rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  const auto dtype = x.scalar_type();
  if (!x.device().is_cpu() || !weight.device().is_cpu() || weight.scalar_type() != dtype ||
      (dtype != at::kFloat && dtype != at::kBFloat16) || x.layout() != at::kStrided)
    return std::nullopt;
  // Refusing empty tensors also guarantees d is above zero for the division below.
  if (x.dim() == 0 || weight.dim() != 1 || x.size(-1) != weight.size(0) || x.numel() == 0)
    return std::nullopt;
  const int64_t d = weight.size(0), rows = x.numel() / d;
  // These locals keep any dense copies alive while the kernel reads their raw pointers.
  const at::Tensor xc = x.contiguous(), wc = weight.contiguous();
  auto y = at::empty(x.sizes(), x.options());
  const auto e = static_cast<float>(eps);
  if (dtype == at::kFloat) {
    normalise_rows(xc.data_ptr<float>(), wc.data_ptr<float>(), y.data_ptr<float>(), rows, d, e);
  } else {
    using bf16 = c10::BFloat16;
    normalise_rows(xc.data_ptr<bf16>(), wc.data_ptr<bf16>(), y.data_ptr<bf16>(), rows, d, e);
  }
  return y;
}

}  // namespace zorvi::kernels
