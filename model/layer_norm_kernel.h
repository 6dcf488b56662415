#pragma once
// Layer norm of a few rows in a single pass on the calling thread: the library's kernel opens a
// parallel region for as few as two rows (the codec transformer's step of two frames), waking
// every intra-op thread twice a layer for a few hundred values.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// Up to this many rows; more go to the library's kernel, which shares rows between threads.
inline constexpr int64_t kMaxLayerNormRows = 8;

// (x - mean) · rsqrt(var + eps) · weight + bias over the last dimension, statistics in f32, each
// output rounded once to x's dtype. For CPU tensors of f32 or bf16 with weight and bias (d) of
// x's dtype and at most kMaxLayerNormRows rows; nothing otherwise, and the caller takes the
// library's op.
std::optional<at::Tensor> layer_norm(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias, double eps);

}  // namespace zorvi::kernels
