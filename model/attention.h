#pragma once
// Self-attention over the ring key/value cache, and gated cross-attention to a fixed
// conditioning source.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

#include "model/config.h"
#include "model/ring_kv_cache.h"
#include "model/rotary.h"
#include "model/weights.h"

namespace zorvi {

// Sizes derived from the configuration, with the configuration errors caught once.
struct AttentionDims {
  int64_t d_model;
  int64_t num_heads;
  int64_t head_dim;
  int64_t kv_repeat;
  int64_t kv_out;  // 2 × kv_heads × head_dim

  static AttentionDims of(const TransformerConfig& cfg);
};

// softmax(q·kᵀ / sqrt(head_dim) + mask) · v in the inputs' dtype; q (b, h, t, d), k and v
// (b, h, keys, d); the mask broadcasts to (b, h, t, keys).
at::Tensor scaled_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            const std::optional<at::Tensor>& mask);

// Splits a packed (b, t, 3·h·d) projection into contiguous q, k, v of (b, h, t, d).
std::tuple<at::Tensor, at::Tensor, at::Tensor> split_qkv(const at::Tensor& qkv, int64_t num_heads);
// The same as views into the projection, rows of d contiguous, for consumers that read them in
// place (the rotary loop, the batched rings): three copies fewer a layer.
std::tuple<at::Tensor, at::Tensor, at::Tensor> split_qkv_views(const at::Tensor& qkv,
                                                               int64_t num_heads);

// (b, h, t, d) -> (b, t, h·d).
at::Tensor merge_heads(const at::Tensor& y);

class MultiHeadAttention {
 public:
  // "in_proj_weight" (d + kv_out, d), "in_proj_bias" with bias_attn, "out_proj".
  MultiHeadAttention(const TransformerConfig& cfg, const ModelWeights& vb);

  // With `residual`, its sum with the output (the output projection adds it as it stores).
  at::Tensor forward(const at::Tensor& xs, const std::optional<RotaryTables>& tables,
                     const std::optional<at::Tensor>& mask,
                     const kernels::ProductAddend* residual = nullptr);

  RingKvCache& cache() { return cache_; }
  const RingKvCache& cache() const { return cache_; }

 private:
  ModelLinear in_proj_;
  ModelLinear out_proj_;
  int64_t kv_repeat_;
  int64_t num_heads_;
  RingKvCache cache_;
};

class CrossAttentionGate {
 public:
  // Normal: nothing; constant kinds: "alpha" (1, 1, 1); conditional kinds: "alpha.0", "alpha.2".
  CrossAttentionGate(const TransformerConfig& cfg, const ModelWeights& vb);
  at::Tensor apply(const at::Tensor& x) const;

 private:
  CrossAttentionGating kind_;
  std::optional<at::Tensor> constant_;
  std::optional<ModelLinear> alpha0_;
  std::optional<ModelLinear> alpha2_;
};

class MultiHeadCrossAttention {
 public:
  // Packed "in_proj_weight" (d + kv_out, d) when present, else "in_proj_weight_q" (d, d) and
  // "in_proj_weight_kv" (kv_out, source width); "out_proj"; the gate from `gate_vb` when given,
  // else from "gate".
  MultiHeadCrossAttention(const TransformerConfig& cfg, const ModelWeights& vb,
                          const std::optional<ModelWeights>& gate_vb = std::nullopt);

  // xs (b, t, d), source (b, s, source width); every frame sees the whole source. The source's
  // keys and values are projected once and kept for as long as the same tensor comes back: a
  // stream passes its fixed voice on every step, and projecting it again cost more than the rest
  // of the step. A source is never changed in place while it is passed.
  at::Tensor forward(const at::Tensor& xs, const at::Tensor& source) const;

 private:
  std::optional<ModelLinear> in_proj_q_;
  std::optional<ModelLinear> in_proj_kv_;
  std::optional<ModelLinear> out_proj_;
  std::optional<CrossAttentionGate> gate_;
  struct ProjectedSource {
    at::Tensor source;  // held, so that its identity cannot pass to another tensor
    at::Tensor keys;
    at::Tensor values;
  };
  // Part of the stream's state, like the self-attention's cache: one state, one thread.
  mutable std::optional<ProjectedSource> projected_;
  const ProjectedSource& project_source(const at::Tensor& source) const;
  int64_t kv_repeat_ = 1;
  int64_t num_heads_ = 1;
};

}  // namespace zorvi
