#pragma once
// Norms in one loop over the rows: a few rows on the calling thread, a batched step's rows shared
// by the intra-op threads. The library spends seven small ops (and two bf16 roundings) on an RMS
// norm, ~13 to 20 us each time at batch 1, about a hundred times per step of the mid-size model;
// its layer norm opens a parallel region for as few as two rows (the codec transformer's step of
// two frames), waking every intra-op thread twice a layer for a few hundred values.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// x · rsqrt(mean(x²) + eps) · weight over the last dimension, in f32, rounded once to x's dtype.
// For CPU tensors of f32 or bf16, weight (d) of x's dtype; nothing otherwise, and the caller takes
// the library's ops.
std::optional<at::Tensor> rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

// Up to this many rows for layer_norm; more go to the library's kernel, which shares rows
// between threads.
inline constexpr int64_t kMaxLayerNormRows = 8;

// (x - mean) · rsqrt(var + eps) · weight + bias over the last dimension, statistics in f32, each
// output rounded once to x's dtype. For the same tensors as rms_norm, bias (d) of x's dtype too,
// and at most kMaxLayerNormRows rows; nothing otherwise.
std::optional<at::Tensor> layer_norm(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias, double eps);

}  // namespace zorvi::kernels
