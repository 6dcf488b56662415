#pragma once
// The gated feed-forward's activation in one pass: the library's silu over the strided gate, then
// its product with the value, were two passes and two tensors over 64 x 2730 values a layer of
// the mid-size model at batch 64.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// silu(gate) · value, for h (…, 2 · hidden) whose rows hold the gate, then the value, and are
// contiguous: (…, hidden) in h's dtype, computed in f32 and rounded once. silu(g) is g / (1 +
// e^-g), e^-g to a few ulps. For f32 or bf16 on a CPU with AVX2 or AVX-512; nothing otherwise, and
// the caller takes the library's ops.
std::optional<at::Tensor> silu_gated(const at::Tensor& h);

}  // namespace zorvi::kernels
