#pragma once
// One pre-norm transformer layer, shared by the streaming and the batched stacks, which differ
// only in their self-attention (ring cache or per-slot batched cache):
//   x += ls1(self_attn(norm1(x)))
//   x += cross_attn(norm_cross(x), source)      when configured and a source is given
//   x += ls2(ff(norm2(x)))
//
// Weights under the layer's view: "self_attn", "norm1", "norm2", "layer_scale_1"/"layer_scale_2"
// (with layer_scale), "norm_cross" and "cross_attention" (with cross_attention; with
// shared_cross_attn the projections come from layer 0 and only "cross_attention.gate" from this
// layer), and the feed-forward weights directly in the layer's view.

#include <ATen/ATen.h>

#include <optional>
#include <utility>

#include "model/attention.h"
#include "model/config.h"
#include "base/error.h"
#include "model/layers.h"
#include "model/weights.h"

namespace zorvi {

template <class SelfAttention>
class BasicTransformerLayer {
 public:
  // `make_attention(view)` builds the self-attention from the layer's "self_attn" view.
  template <class MakeAttention>
  BasicTransformerLayer(const TransformerConfig& cfg, const ModelWeights& vb,
                        const std::optional<ModelWeights>& shared, MakeAttention&& make_attention) {
    if (cfg.use_conv_block) throw Error("conv-block is not supported");
    const auto d = static_cast<int64_t>(cfg.d_model);
    ff_.emplace(cfg, vb);
    norm1_.emplace(Norm::make(d, cfg.norm, vb.pp("norm1")));
    norm2_.emplace(Norm::make(d, cfg.norm, vb.pp("norm2")));
    if (cfg.layer_scale) {
      layer_scale_1_.emplace(d, vb.pp("layer_scale_1"));
      layer_scale_2_.emplace(d, vb.pp("layer_scale_2"));
    }
    self_attn_.emplace(make_attention(vb.pp("self_attn")));
    if (cfg.cross_attention) {
      norm_cross_.emplace(Norm::make(d, cfg.cross_attention->norm, vb.pp("norm_cross")));
      if (shared)
        cross_attn_.emplace(cfg, shared->pp("cross_attention"),
                            vb.pp("cross_attention").pp("gate"));
      else
        cross_attn_.emplace(cfg, vb.pp("cross_attention"));
    }
    norm_first_ = cfg.norm_first;
  }

  // `attention_args` go to the self-attention after its normalised input.
  template <class... AttentionArgs>
  at::Tensor forward(at::Tensor x, const std::optional<at::Tensor>& source,
                     AttentionArgs&&... attention_args) {
    if (!norm_first_) throw Error("only norm_first = true is supported");
    // Each block's last product adds its outputs to x as it stores them.
    const kernels::ProductAddend attention_residual{x, scale_of(layer_scale_1_)};
    x = self_attn_->forward(norm1_->forward(x), std::forward<AttentionArgs>(attention_args)...,
                            &attention_residual);
    if (source && cross_attn_) x = x + cross_attn_->forward(norm_cross_->forward(x), *source);
    const kernels::ProductAddend ff_residual{x, scale_of(layer_scale_2_)};
    return ff_->forward(norm2_->forward(x), &ff_residual);
  }

  SelfAttention& self_attn() { return *self_attn_; }
  const SelfAttention& self_attn() const { return *self_attn_; }
  bool has_cross_attention() const { return cross_attn_.has_value(); }

 private:
  // Optional only so the members can be built in the order above (which decides the first missing
  // tensor a bad file reports); all are set after construction.
  std::optional<SelfAttention> self_attn_;
  std::optional<Norm> norm1_;
  std::optional<Norm> norm2_;
  std::optional<LayerScale> layer_scale_1_;
  std::optional<LayerScale> layer_scale_2_;
  std::optional<Norm> norm_cross_;
  std::optional<MultiHeadCrossAttention> cross_attn_;
  std::optional<FeedForward> ff_;
  bool norm_first_ = true;

  static std::optional<at::Tensor> scale_of(const std::optional<LayerScale>& layer_scale) {
    if (!layer_scale) return std::nullopt;
    return layer_scale->scale();
  }
};

}  // namespace zorvi
