#pragma once
// Hand-written kernels for the batch-1 step, where every product is a matrix times a few vectors
// and the library's general kernels fall short of the memory bandwidth (measured on this
// machine's libtorch, one thread: bf16 linear ~7 GB/s, bf16 mv ~3 GB/s, f32 mv ~15 GB/s; bf16
// attention over 750 keys takes as long as f32). These read each weight element once, in order,
// and accumulate in f32.
//
// Each function returns nothing when it does not apply (not on the CPU, a CPU without AVX-512 for
// f32 or without its bf16 dot product for bf16, another dtype, an unsupported layout) and the
// caller takes the library's kernel instead, so results never depend on which path ran beyond
// rounding.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// Up to this many rows share one pass over the weight: past it the library's gemm catches up
// (a few rows are where it is slowest: a batch of 5 took twice the step of a batch of 4).
inline constexpr int kMaxLinearRows = 8;

// y = x · Wᵀ (+ bias) for x (…, in) holding any number of f32 rows or up to 64 bf16 rows, W
// (out, in) contiguous with x's dtype; y has x's leading dimensions and x's dtype. Up to
// kMaxLinearRows rows share one pass over each weight row; past it rows take register tiles of
// several input and weight rows, in bf16 on the CPU's pair dot product with f32 sums (each
// output rounded once). The library's f32 gemm reached about half the f32 tiles' rate here at 16
// to 256 rows with its own threads, and a quarter on one thread; its bf16 gemm overtakes the
// bf16 tiles past 64 rows.
//
// With `addend`, y = residual + scale ⊙ (x · Wᵀ + bias) instead, added as each output is stored:
// the product rounded to y's dtype, then the sum, as the separate ops round them. A transformer
// layer's residual additions were two more passes a layer over its activations.
struct ProductAddend {
  at::Tensor residual;              // y's shape and dtype
  std::optional<at::Tensor> scale;  // (out), y's dtype
};
std::optional<at::Tensor> small_batch_linear(const at::Tensor& x, const at::Tensor& weight,
                                             const std::optional<at::Tensor>& bias,
                                             const ProductAddend* addend = nullptr);

// softmax(q·kᵀ · scale + mask) · v for 1 to kMaxLinearRows queries per head: q (b, h, t, d) with
// contiguous rows, k and v (b, h, keys, d) with contiguous rows of d (views into a key/value ring
// qualify), an optional additive mask (b or 1, 1, t, keys) shared by a slot's heads, or that
// mask expanded over the heads (stride 0), with contiguous rows. Scores and softmax in f32; the
// result (b, h, t, d) has q's dtype. Each key is read once for all of a head's queries; the
// library's batched products take several times longer on these many small heads.
std::optional<at::Tensor> few_query_attention(const at::Tensor& q, const at::Tensor& k,
                                              const at::Tensor& v,
                                              const std::optional<at::Tensor>& mask, double scale);

}  // namespace zorvi::kernels
