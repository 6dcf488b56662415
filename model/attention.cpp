/*
 * Projects frames to queries, keys and values, runs softmax attention over them and projects the
 * merged heads back to the model width. Self-attention appends its keys and values to a ring cache
 * on each call, so chunks of a stream must arrive in order. Cross-attention takes them from a
 * conditioning source instead, reuses that projection while the same tensor is passed, and scales
 * its output by a configured gate. Both kinds share the attention and merge helpers, which work on
 * (batch, heads, time, head width).
 */
#include "model/attention.h"

#include <cmath>

#include "base/error.h"
#include "model/matvec_kernels.h"

namespace zorvi {

// The zero checks come first because both values are divisors below. With d_model 512, 8 heads and
// kv_repeat 1, head_dim is 64 and kv_out is 2 * 8 * 64 = 1024, so a packed input projection has
// 512 + 1024 = 1536 rows.
AttentionDims AttentionDims::of(const TransformerConfig& cfg) {
  if (cfg.num_heads == 0) throw Error("num_heads must not be 0");
  if (cfg.kv_repeat == 0) throw Error("kv_repeat must not be 0");
  AttentionDims d{};
  d.d_model = static_cast<int64_t>(cfg.d_model);
  d.num_heads = static_cast<int64_t>(cfg.num_heads);
  d.head_dim = d.d_model / d.num_heads;
  d.kv_repeat = static_cast<int64_t>(cfg.kv_repeat);
  d.kv_out = 2 * (d.num_heads / d.kv_repeat) * d.head_dim;
  return d;
}

// A few queries over the cache (every step of the streaming stacks, masked or not) go to the
// hand-written kernel, which reads each key and value once. Measured on the CPU: in bf16 the
// library's batched products run at f32 speed (750 keys, 16 heads: ~550 us against ~300 us); in
// f32 they go through OpenBLAS, whose threads spun against the step's other work (mid-size depth
// transformer, 4 threads: 77 ms against 37 ms per step), and at batch 64 the codec transformer's
// 512 heads of two queries spent most of their step packing tiny products for it (76 ms against
// 48 ms per step).
at::Tensor scaled_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            const std::optional<at::Tensor>& mask) {
  // 1 / sqrt(head_dim): a head width of 64 gives 0.125.
  const double scale = std::pow(static_cast<double>(q.size(-1)), -0.5);
  // An empty result means the kernel did not take this case, and the general products below
  // compute it instead.
  if (auto y = kernels::few_query_attention(q, k, v, mask, scale)) return *std::move(y);
  auto scores = at::matmul(q, k.transpose(-2, -1)) * scale;
  // The mask is added before the softmax, so an entry of minus infinity gets weight 0 and an entry
  // of 0 leaves its score unchanged.
  if (mask) scores = scores + *mask;
  return at::matmul(at::softmax(scores, -1), v);
}

// With 8 heads, a (2, 5, 1536) projection is viewed as (2, 5, 3, 8, 64). Selecting one of the
// three parts gives (2, 5, 8, 64), and the transpose puts heads before time: (2, 8, 5, 64).
// Nothing is copied, so the results share the projection's storage.
std::tuple<at::Tensor, at::Tensor, at::Tensor> split_qkv_views(const at::Tensor& qkv,
                                                               int64_t num_heads) {
  const int64_t b = qkv.size(0), t = qkv.size(1);
  auto parts = qkv.view({b, t, 3, num_heads, -1});
  auto take = [&](int64_t i) { return parts.select(2, i).transpose(1, 2); };
  return {take(0), take(1), take(2)};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> split_qkv(const at::Tensor& qkv, int64_t num_heads) {
  auto [q, k, v] = split_qkv_views(qkv, num_heads);
  return {q.contiguous(), k.contiguous(), v.contiguous()};
}

// After the transpose a frame's heads need not be adjacent in memory, so this uses reshape, which
// copies when needed, where view would throw.
at::Tensor merge_heads(const at::Tensor& y) {
  const int64_t b = y.size(0), t = y.size(2);
  return y.transpose(1, 2).reshape({b, t, -1});
}

namespace {

// Query rows come first, then key and value rows, so one product yields all three. With kv_repeat
// 1 the output is 3 * d_model wide, the layout that split_qkv_views cuts into equal thirds.
ModelLinear packed_in_proj(const TransformerConfig& cfg, const ModelWeights& vb) {
  const auto d = AttentionDims::of(cfg);
  auto w = vb.get({d.d_model + d.kv_out, d.d_model}, "in_proj_weight");
  std::optional<at::Tensor> b;
  if (cfg.bias_attn) b = vb.get({d.d_model + d.kv_out}, "in_proj_bias");
  return ModelLinear::from_weights(std::move(w), std::move(b));
}

// A larger repeat breaks the equal thirds: d_model 512 with 8 heads and kv_repeat 2 packs 512 +
// 512 = 1024 columns. The forward methods make this check, so construction alone does not reject
// such a configuration.
void check_kv_repeat(int64_t kv_repeat) {
  if (kv_repeat != 1) throw Error("only kv-repeat = 1 is supported");
}

void check_rank3(const at::Tensor& xs) {
  if (xs.dim() != 3)
    throw Error("attention expects (batch, time, channels), got " + shape_string(xs.sizes()));
}

}  // namespace

MultiHeadAttention::MultiHeadAttention(const TransformerConfig& cfg, const ModelWeights& vb)
    : in_proj_(packed_in_proj(cfg, vb)),
      out_proj_(static_cast<int64_t>(cfg.d_model), static_cast<int64_t>(cfg.d_model), cfg.bias_attn,
                vb.pp("out_proj")),
      kv_repeat_(static_cast<int64_t>(cfg.kv_repeat)),
      num_heads_(static_cast<int64_t>(cfg.num_heads)),
      cache_(static_cast<int64_t>(cfg.context)) {}

// Cost per step of t frames: the two projections (weights read once), one copy of t keys and
// values into the ring, and attention over at most `context` cached keys.
at::Tensor MultiHeadAttention::forward(const at::Tensor& xs,
                                       const std::optional<RotaryTables>& tables,
                                       const std::optional<at::Tensor>& mask,
                                       const kernels::ProductAddend* residual) {
  check_kv_repeat(kv_repeat_);
  check_rank3(xs);
  // Views into the projection: the rotary loop and the ring's copy read them in place.
  auto [q, k, v] = split_qkv_views(in_proj_.forward(xs), num_heads_);
  if (tables) {
    q = tables->apply(q);
    k = tables->apply(k);  // keys are cached already rotated by their absolute positions
  } else {
    // Without rotation q is still a transposed view, so it is made contiguous here; k and v get
    // their copy in the ring.
    q = q.contiguous();
  }
  // Appending before attending lets the frames of this chunk see their own keys as well as the
  // cached ones; the mask decides which of them count.
  auto [keys, values] = cache_.append(k, v);
  const at::Tensor heads = merge_heads(scaled_attention(q, keys, values, mask));
  return residual ? out_proj_.forward_added(heads, *residual) : out_proj_.forward(heads);
}

// Fills just the members its kind needs: none for Normal, constant_ for the constant kinds, and
// the two alpha layers for the rest. apply relies on this to tell the groups apart.
CrossAttentionGate::CrossAttentionGate(const TransformerConfig& cfg, const ModelWeights& vb) {
  if (!cfg.cross_attention) throw Error("no cross-attention specified");
  kind_ = cfg.cross_attention->gating;
  const auto d = static_cast<int64_t>(cfg.d_model);
  using G = CrossAttentionGating;
  switch (kind_) {
    case G::Normal:
      return;
    case G::ConstantGatedTanh:
      constant_ = at::tanh(vb.get({1, 1, 1}, "alpha"));
      return;
    case G::ConstantGatedSigmoid:
      // The shift by 4 starts the gate nearly closed: alpha 0 gives sigmoid(-4), about 0.018. The
      // result is computed once here, since it does not depend on the input.
      constant_ = at::sigmoid(vb.get({1, 1, 1}, "alpha") - 4.0);
      return;
    default:
      break;
  }
  // An eighth of the width, rounded down: 512 gives 64 and 100 gives 12.
  const auto hidden = static_cast<int64_t>(std::floor(static_cast<float>(d) * 0.125f));
  const bool learnt_bias = kind_ == G::ConditionalGatedSigmoidLearnableBias ||
                           kind_ == G::ConditionalGatedTanhLearnableBias;
  alpha0_ = ModelLinear(d, hidden, false, vb.pp("alpha.0"));
  alpha2_ = ModelLinear(hidden, d, learnt_bias, vb.pp("alpha.2"));
}

// Past the first two returns the kind is conditional, so both alpha layers are set. The gate then
// has one factor per channel and frame, computed from x itself.
at::Tensor CrossAttentionGate::apply(const at::Tensor& x) const {
  using G = CrossAttentionGating;
  if (kind_ == G::Normal) return x;
  if (constant_) return x * *constant_;
  auto h = alpha2_->forward(at::relu(alpha0_->forward(x)));
  at::Tensor g;
  switch (kind_) {
    case G::ConditionalGatedTanh:
    case G::ConditionalGatedTanhLearnableBias:
      g = at::tanh(h);
      break;
    // The learnt bias in alpha2_ takes the place of the fixed shift used in the default case.
    case G::ConditionalGatedSigmoidLearnableBias:
      g = at::sigmoid(h);
      break;
    default:
      g = at::sigmoid(h - 4.0);
      break;
  }
  return x * g;
}

// Accepts two weight layouts and reduces both to one query and one key/value projection, so
// forward need not know which was loaded. The packed layout has a single column count, so there
// the source must be d_model wide; the split layout allows another source width.
MultiHeadCrossAttention::MultiHeadCrossAttention(const TransformerConfig& cfg,
                                                 const ModelWeights& vb,
                                                 const std::optional<ModelWeights>& gate_vb) {
  const auto d = AttentionDims::of(cfg);
  if (vb.contains_tensor("in_proj_weight")) {
    auto w = vb.get({d.d_model + d.kv_out, d.d_model}, "in_proj_weight");
    std::optional<at::Tensor> bq, bkv;
    if (cfg.bias_attn) {
      auto b = vb.get({d.d_model + d.kv_out}, "in_proj_bias");
      bq = b.narrow(0, 0, d.d_model);
      bkv = b.narrow(0, d.d_model, d.kv_out);
    }
    // With d_model 512 and kv_out 1024, rows 0 to 511 project queries and rows 512 to 1535 project
    // keys and values. The bias is cut at the same place.
    in_proj_q_ = ModelLinear::from_weights(w.narrow(0, 0, d.d_model), bq);
    in_proj_kv_ = ModelLinear::from_weights(w.narrow(0, d.d_model, d.kv_out), bkv);
  } else {
    if (!cfg.cross_attention) throw Error("cfg.cross_attention is None in cross_attention module");
    // A configured dim of 0 means the source is as wide as the model.
    const int64_t source =
        cfg.cross_attention->dim ? static_cast<int64_t>(cfg.cross_attention->dim) : d.d_model;
    auto wq = vb.get({d.d_model, d.d_model}, "in_proj_weight_q");
    auto wkv = vb.get({d.kv_out, source}, "in_proj_weight_kv");
    std::optional<at::Tensor> bq, bkv;
    if (cfg.bias_attn) {
      bq = vb.get({d.d_model}, "in_proj_bias_q");
      bkv = vb.get({d.kv_out}, "in_proj_bias_kv");
    }
    in_proj_q_ = ModelLinear::from_weights(std::move(wq), std::move(bq));
    in_proj_kv_ = ModelLinear::from_weights(std::move(wkv), std::move(bkv));
  }
  out_proj_ = ModelLinear(d.d_model, d.d_model, cfg.bias_attn, vb.pp("out_proj"));
  gate_ = CrossAttentionGate(cfg, gate_vb ? *gate_vb : vb.pp("gate"));
  kv_repeat_ = d.kv_repeat;
  num_heads_ = d.num_heads;
}

const MultiHeadCrossAttention::ProjectedSource& MultiHeadCrossAttention::project_source(
    const at::Tensor& source) const {
  // Compares tensor identity, not contents: an equal copy is projected again, while a source
  // changed in place would still get its old keys and values.
  if (projected_ && projected_->source.is_same(source)) return *projected_;
  if (source.dim() != 3)
    throw Error("cross-attention source must be (batch, length, width), got " +
                shape_string(source.sizes()));
  auto kv = in_proj_kv_->forward(source);
  const int64_t b = kv.size(0), s = kv.size(1);
  kv = kv.view({b, s, 2, num_heads_, kv.size(2) / (2 * num_heads_)});
  // Replaces the previous projection, so a reference returned earlier then refers to the new
  // contents. The shape check above throws before this point and leaves the old projection in
  // place.
  projected_ = ProjectedSource{source, kv.select(2, 0).transpose(1, 2).contiguous(),
                               kv.select(2, 1).transpose(1, 2).contiguous()};
  return *projected_;
}

at::Tensor MultiHeadCrossAttention::forward(const at::Tensor& xs, const at::Tensor& source) const {
  check_kv_repeat(kv_repeat_);
  check_rank3(xs);
  const int64_t b = xs.size(0), t = xs.size(1);
  // Checked on every call, before the cached projection is looked up.
  if (source.dim() != 3 || source.size(0) != b)
    throw Error("cross-attention source of shape " + shape_string(source.sizes()) +
                " does not match a batch of " + std::to_string(b));
  auto q = in_proj_q_->forward(xs).view({b, t, num_heads_, -1});
  const ProjectedSource& projected = project_source(source);
  q = q.transpose(1, 2).contiguous();
  auto out = out_proj_->forward(
      merge_heads(scaled_attention(q, projected.keys, projected.values, std::nullopt)));
  return gate_->apply(out);
}

}  // namespace zorvi
