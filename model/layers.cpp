/*
 * Builds the norms and the feed-forward block from checkpoint weights and applies them. Each
 * forward first offers its input to a specialised kernel where one fits, and falls back to general
 * tensor operations when the kernel returns nothing. The configuration's gating setting decides
 * the feed-forward's weight names, widths and path together, so these choices must stay in step.
 */
#include "model/layers.h"

#include "base/error.h"
#include "model/activation_kernels.h"
#include "model/norm_kernels.h"
#include "model/streaming.h"

namespace zorvi {

Norm Norm::layer_norm(int64_t d, double eps, const ModelWeights& vb) {
  auto bias = vb.get({d}, "bias");
  // "alpha" is flattened to (d) because the layer norm kernel declines a weight that is not
  // one-dimensional.
  auto weight =
      vb.contains_tensor("alpha") ? vb.get({1, 1, d}, "alpha").reshape({d}) : vb.get({d}, "weight");
  return Norm(NormKind::LayerNorm, std::move(weight), std::move(bias), eps);
}

Norm Norm::rms_norm(int64_t d, double eps, const ModelWeights& vb) {
  return Norm(NormKind::RmsNorm, vb.get({1, 1, d}, "alpha").reshape({d}), std::nullopt, eps);
}

Norm Norm::make(int64_t d, NormKind kind, const ModelWeights& vb) {
  // The epsilons are single-precision values.
  return kind == NormKind::LayerNorm ? layer_norm(d, static_cast<double>(1e-5f), vb)
                                     : rms_norm(d, static_cast<double>(1e-8f), vb);
}

at::Tensor Norm::forward(const at::Tensor& x) const {
  const int64_t d = weight_.size(0);
  if (x.dim() == 0 || x.size(-1) != d)
    throw Error("norm over " + std::to_string(d) + " channels applied to shape " +
                shape_string(x.sizes()));
  if (kind_ == NormKind::LayerNorm) {
    // bias_ is set whenever the kind is LayerNorm, since the private constructor is reached with
    // that kind only through layer_norm(). More than kMaxLayerNormRows rows, for one, end up in
    // the library call.
    if (auto y = kernels::layer_norm(x, weight_, *bias_, eps_)) return *std::move(y);
    return at::layer_norm(x, {d}, weight_, *bias_, eps_);
  }
  if (auto y = kernels::rms_norm(x, weight_, eps_)) return *std::move(y);
  // Statistics in f32 whatever the model dtype: bf16 sums of squares lose too much.
  auto xf = x.to(at::kFloat);
  // No mean is subtracted: a row (3, 4) has mean square 12.5 and becomes about (0.85, 1.13) before
  // the weight.
  auto y = xf * at::rsqrt(xf.square().mean(-1, true) + eps_);
  return (y.to(x.scalar_type()) * weight_);
}

int64_t gated_hidden_dim(const TransformerConfig& cfg) {
  const auto d = static_cast<int64_t>(cfg.d_model), ff = static_cast<int64_t>(cfg.dim_feedforward);
  // Integer arithmetic, multiplying before dividing: d = 1024 with ff = 4096 gives 2816, while ff
  // = 3072 gives 2048.
  return ff == 4 * d ? 11 * d / 4 : 2 * ff / 3;
}

namespace {

ModelLinear ff_in(const TransformerConfig& cfg, const ModelWeights& vb) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  // Twice the hidden width, as one product yields both the gate and the value; ff_out takes a
  // single width because the two have been multiplied together by then.
  if (cfg.gating)
    return ModelLinear(d, 2 * gated_hidden_dim(cfg), cfg.bias_ff, vb.pp("gating").pp("linear_in"));
  return ModelLinear(d, static_cast<int64_t>(cfg.dim_feedforward), cfg.bias_ff, vb.pp("linear1"));
}

ModelLinear ff_out(const TransformerConfig& cfg, const ModelWeights& vb) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  if (cfg.gating)
    return ModelLinear(gated_hidden_dim(cfg), d, cfg.bias_ff, vb.pp("gating").pp("linear_out"));
  return ModelLinear(static_cast<int64_t>(cfg.dim_feedforward), d, cfg.bias_ff, vb.pp("linear2"));
}

}  // namespace

FeedForward::FeedForward(const TransformerConfig& cfg, const ModelWeights& vb)
    : in_(ff_in(cfg, vb)), out_(ff_out(cfg, vb)), activation_(cfg.gating) {}

// Cost: both weights read once; the gate and value halves come from one product and are read in
// place, by the activation kernel in one pass or split by a view.
at::Tensor FeedForward::forward(const at::Tensor& x, const kernels::ProductAddend* residual) const {
  const auto out = [&](const at::Tensor& hidden) {
    return residual ? out_.forward_added(hidden, *residual) : out_.forward(hidden);
  };
  // The plain path sets no rank here; the gated one needs three dimensions for the view below.
  if (!activation_) return out(at::gelu(in_.forward(x)));
  if (x.dim() != 3)
    throw Error("gated feed-forward expects (batch, time, channels), got " +
                shape_string(x.sizes()));
  auto h = in_.forward(x);
  const int64_t hidden = h.size(-1) / 2;
  using K = Activation::Kind;
  const bool silu = activation_->kind == K::Silu || activation_->kind == K::Swish;
  if (auto gated = silu ? kernels::silu_gated(h) : std::nullopt) return out(*gated);
  // The first half of the channels is the gate and the second the value, so (b, t, 2·hidden)
  // becomes (b, t, 2, hidden) without a copy.
  h = h.view({x.size(0), x.size(1), 2, hidden});
  auto gate = h.select(2, 0), value = h.select(2, 1);
  return out(apply_activation(gate, *activation_) * value);
}

}  // namespace zorvi
