/*
 * Runs a transformer over a batch whose slots each keep their own stream position. One indexer,
 * owned by the transformer, turns the step's mask into ring indices, an attention mask and a span,
 * and every layer uses that same result with its own key/value ring. Rotary tables are built from
 * the positions as they stood before the indexer advanced, so the order inside forward matters.
 * The projected form wraps this with an input projection and one or more output projections.
 */
#include "model/batched_transformer.h"

#include "base/error.h"

namespace zorvi {

namespace {

// Query, key and value rows are stacked in that order in one matrix, so a single product serves
// all three. With kv_repeat 1 its output is three equal parts of d_model, as split_qkv_views
// expects.
ModelLinear packed_projection(const TransformerConfig& cfg, const ModelWeights& vb) {
  const auto d = AttentionDims::of(cfg);
  auto w = vb.get({d.d_model + d.kv_out, d.d_model}, "in_proj_weight");
  std::optional<at::Tensor> b;
  if (cfg.bias_attn) b = vb.get({d.d_model + d.kv_out}, "in_proj_bias");
  return ModelLinear::from_weights(std::move(w), std::move(b));
}

// The ring is made by the indexer, so that it fits the indices the indexer later hands out; only
// the head count and head width come from here.
BatchedKvCache layer_cache(const TransformerConfig& cfg, const BatchedKvIndexer& indexer) {
  const auto d = AttentionDims::of(cfg);
  return indexer.new_cache(d.num_heads / d.kv_repeat, d.head_dim);
}

}  // namespace

BatchedMultiHeadAttention::BatchedMultiHeadAttention(const TransformerConfig& cfg,
                                                     const BatchedKvIndexer& indexer,
                                                     const ModelWeights& vb)
    : in_proj_(packed_projection(cfg, vb)),
      out_proj_(static_cast<int64_t>(cfg.d_model), static_cast<int64_t>(cfg.d_model), cfg.bias_attn,
                vb.pp("out_proj")),
      kv_repeat_(static_cast<int64_t>(cfg.kv_repeat)),
      num_heads_(static_cast<int64_t>(cfg.num_heads)),
      kv_cache_(layer_cache(cfg, indexer)) {}

// Cost per step: the two projections, one scatter of the new keys and values, and attention
// over the leading `span` ring entries, the ones some slot has written (all `context` of them
// once a ring is full): reading the rings dominates a step at large batch, and young streams
// need only their start.
at::Tensor BatchedMultiHeadAttention::forward(const at::Tensor& x,
                                              const std::optional<RotaryTables>& tables,
                                              const BatchedKvStep& step,
                                              const kernels::ProductAddend* residual) {
  if (kv_repeat_ != 1) throw Error("only kv-repeat = 1 is supported");
  if (x.dim() != 3)
    throw Error("attention expects (batch, time, channels), got " + shape_string(x.sizes()));
  auto [q, k, v] = split_qkv_views(in_proj_.forward(x), num_heads_);
  // Only the queries are rotated here. The keys stay unrotated until the append below, which
  // receives the same tables; rotating them here too would apply their positions twice.
  q = tables ? tables->apply(q) : q.contiguous();
  // Keys enter the ring already rotated, rotated as they are copied in.
  auto [keys, values] = kv_cache_.append(k, v, step.indices, tables ? &*tables : nullptr);
  // If the context is 750 and the span is 10, attention reads 10 ring entries per slot and not
  // 750. Keys, values and the mask's last dimension must be cut to the same span, or the scores
  // and the mask would no longer line up.
  const int64_t span = step.span;
  const at::Tensor heads = merge_heads(scaled_attention(
      q, keys.narrow(2, 0, span), values.narrow(2, 0, span), step.mask.narrow(-1, 0, span)));
  return residual ? out_proj_.forward_added(heads, *residual) : out_proj_.forward(heads);
}

// The indexer is initialised before the layers are built, because each layer's attention asks it
// for a ring. The num_heads check must come before the rotary width is computed, since that
// divides by it.
BatchedTransformer::BatchedTransformer(int64_t batch_size, const TransformerConfig& cfg,
                                       const ModelWeights& vb)
    : indexer_(batch_size, static_cast<int64_t>(cfg.context), vb.dtype(), vb.device()),
      causal_(cfg.causal),
      positional_embedding_(cfg.positional_embedding) {
  if (cfg.num_layers == 0) throw Error("a transformer needs at least one layer (num_layers is 0)");
  if (cfg.num_heads == 0) throw Error("num_heads must not be 0");
  const auto layers_vb = vb.pp("layers");
  if (cfg.positional_embedding == PositionalEmbedding::Rope)
    rope_.emplace(static_cast<int64_t>(cfg.d_model / cfg.num_heads), cfg.max_period, vb.device());
  std::optional<ModelWeights> shared;
  // With shared cross-attention every layer is also handed the weights of layer 0; otherwise this
  // stays empty.
  if (cfg.shared_cross_attn) shared = layers_vb.pp(uint64_t{0});
  layers_.reserve(cfg.num_layers);
  for (uint64_t i = 0; i < cfg.num_layers; ++i)
    layers_.emplace_back(cfg, layers_vb.pp(i), shared, [&](const ModelWeights& attn_vb) {
      return BatchedMultiHeadAttention(cfg, indexer_, attn_vb);
    });
}

// The shape, batch size, causal and mask checks come before the indexer advances, so a call
// rejected by them moves no slot.
at::Tensor BatchedTransformer::forward(const at::Tensor& x, const std::optional<at::Tensor>& source,
                                       const StreamMask& mask) {
  if (x.dim() != 3)
    throw Error("transformer expects (batch, time, channels), got " + shape_string(x.sizes()));
  const int64_t b = x.size(0), t = x.size(1);
  if (b != batch_size())
    throw Error("unexpected batch size " + std::to_string(b) +
                " != " + std::to_string(batch_size()));
  if (!causal_) throw Error("only causal mode is supported");
  if (mask.is_none()) throw Error("batched-transformer expects a mask");
  // Rotary positions are each slot's own positions of this chunk, p .. p + t - 1, as in the
  // streaming form: keys cached in earlier steps were rotated the same way, whatever the chunk
  // lengths.
  std::optional<at::Tensor> positions;
  // For a chunk of two frames, a slot at position 7 gets the row 7, 8 and a slot just reset gets
  // 0, 1. The table is filled row by row on the CPU and then moved to the input's device.
  if (rope_) {
    auto p = at::empty({b, t}, at::TensorOptions().dtype(at::kLong));
    int64_t* out = p.data_ptr<int64_t>();
    for (int64_t slot = 0; slot < b; ++slot)
      for (int64_t j = 0; j < t; ++j) *out++ = static_cast<int64_t>(indexer_.positions()[slot]) + j;
    positions = p.to(x.device());
  }
  // Must follow the loop above, which needs the positions from before this chunk. It runs once per
  // step and not once per layer: the layers write their rings at the same indices, and a second
  // advance would move the active slots twice.
  const auto step = indexer_.advance(t, mask.flags());
  std::optional<RotaryTables> tables;
  if (positions) tables = rope_->tables(*positions);
  if (positional_embedding_ == PositionalEmbedding::Sin)
    throw Error("sin positional embedding is not supported");
  at::Tensor h = x;
  for (auto& layer : layers_) h = layer.forward(h, source, tables, step);
  return h;
}

// The layers read their weights under "transformer", while the input and output projections read
// theirs from vb itself.
BatchedProjTransformer::BatchedProjTransformer(int64_t input_dim,
                                               const std::vector<int64_t>& output_dims,
                                               int64_t batch_size, const TransformerConfig& cfg,
                                               const ModelWeights& vb)
    : transformer_(batch_size, cfg, vb.pp("transformer")), proj_(input_dim, output_dims, cfg, vb) {}

// The transformer runs once and each output projection is applied to the same hidden result, so
// the returned tensors follow the order of output_dims.
std::vector<at::Tensor> BatchedProjTransformer::forward(const at::Tensor& x,
                                                        const StreamMask& mask) {
  auto y = transformer_.forward(proj_.in(x), std::nullopt, mask);
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < proj_.outputs.size(); ++i) out.push_back(proj_.out(i, y));
  return out;
}

StreamTensor BatchedProjTransformer::step(const StreamTensor& x, const StreamMask& mask) {
  if (!x) return {};
  // Checked before the transformer runs, so this error leaves the slots where they were.
  if (proj_.outputs.empty()) throw Error("projected transformer has no output to step");
  return StreamTensor(proj_.out(0, transformer_.forward(proj_.in(x.value()), std::nullopt, mask)));
}

}  // namespace zorvi
