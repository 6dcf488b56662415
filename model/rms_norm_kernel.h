#pragma once
// RMS norm of one step in a single pass on the CPU: the library spends seven small ops (and two
// bf16 roundings) on it, ~13 to 20 us each time at batch 1, about a hundred times per step of
// the mid-size model.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// x · rsqrt(mean(x²) + eps) · weight over the last dimension, in f32, rounded once to x's dtype.
// For CPU tensors of f32 or bf16, weight (d) of x's dtype; nothing otherwise, and the caller takes
// the library's ops.
std::optional<at::Tensor> rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

}  // namespace zorvi::kernels
