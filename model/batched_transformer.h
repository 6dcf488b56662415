#pragma once
// The per-slot form of the streaming transformer: the same layers and weights, with key/value
// state kept per slot in fixed rings, so every slot can pause in a step (its mask flag false) or
// restart at position 0 while the others go on. One weight file serves both forms.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "model/attention.h"
#include "model/config.h"
#include "model/kv_cache.h"
#include "model/rotary.h"
#include "model/streaming.h"
#include "model/transformer.h"
#include "model/transformer_layer.h"
#include "model/weights.h"

namespace zorvi {

class BatchedMultiHeadAttention {
 public:
  // Weights as MultiHeadAttention: "in_proj_weight", "in_proj_bias" (bias_attn), "out_proj".
  BatchedMultiHeadAttention(const TransformerConfig& cfg, const BatchedKvIndexer& indexer,
                            const ModelWeights& vb);

  // With `residual`, its sum with the output (the output projection adds it as it stores).
  at::Tensor forward(const at::Tensor& x, const std::optional<RotaryTables>& tables,
                     const BatchedKvStep& step, const kernels::ProductAddend* residual = nullptr);

  const BatchedKvCache& kv_cache() const { return kv_cache_; }

 private:
  ModelLinear in_proj_;
  ModelLinear out_proj_;
  int64_t kv_repeat_;
  int64_t num_heads_;
  BatchedKvCache kv_cache_;
};

using BatchedTransformerLayer = BasicTransformerLayer<BatchedMultiHeadAttention>;

class BatchedTransformer {
 public:
  BatchedTransformer(int64_t batch_size, const TransformerConfig& cfg, const ModelWeights& vb);
  // A copy shares the weights; its rings are its own (zeroed) and every slot starts at 0.
  BatchedTransformer(const BatchedTransformer&) = default;
  BatchedTransformer& operator=(const BatchedTransformer&) = default;
  BatchedTransformer(BatchedTransformer&&) = default;
  BatchedTransformer& operator=(BatchedTransformer&&) = default;

  // x (batch_size, t, d_model); one streaming step for the slots the mask marks active. The
  // rows of inactive slots come back without meaning and their state does not move.
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& source,
                     const StreamMask& mask);

  void reset_state() { indexer_.reset_state(); }
  // `batch_size` is not used by this form; kept so both forms reset alike.
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
    indexer_.reset_batch_idx(batch_idx);
  }

  int64_t batch_size() const { return indexer_.batch_size(); }
  const BatchedKvIndexer& indexer() const { return indexer_; }
  const BatchedTransformerLayer& layer(size_t i) const { return layers_.at(i); }

 private:
  BatchedKvIndexer indexer_;
  std::vector<BatchedTransformerLayer> layers_;
  std::optional<RotaryEmbedding> rope_;
  bool causal_;
  PositionalEmbedding positional_embedding_;
};

class BatchedProjTransformer {
 public:
  BatchedProjTransformer(int64_t input_dim, const std::vector<int64_t>& output_dims,
                         int64_t batch_size, const TransformerConfig& cfg, const ModelWeights& vb);

  std::vector<at::Tensor> forward(const at::Tensor& x, const StreamMask& mask);
  // The first output only; nothing in gives nothing out and advances nothing.
  StreamTensor step(const StreamTensor& x, const StreamMask& mask);

  void reset_state() { transformer_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
    transformer_.reset_batch_idx(batch_idx, batch_size);
  }
  BatchedTransformer& transformer() { return transformer_; }
  const BatchedTransformer& transformer() const { return transformer_; }

 private:
  BatchedTransformer transformer_;
  Projections proj_;
};

}  // namespace zorvi
