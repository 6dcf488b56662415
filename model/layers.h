#pragma once
// Small stateless blocks of every transformer layer: the norms, the learnt layer scale and the
// position-wise feed-forward block (plain GELU, or gated with a configured activation).

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

#include "model/config.h"
#include "model/weights.h"

namespace zorvi {

class Norm {
 public:
  // Layer norm: "bias" (d), then "alpha" (1, 1, d) when present, else "weight" (d).
  static Norm layer_norm(int64_t d, double eps, const ModelWeights& vb);
  // RMS norm: "alpha" (1, 1, d).
  static Norm rms_norm(int64_t d, double eps, const ModelWeights& vb);
  // Layer norm with eps 1e-5 or RMS norm with eps 1e-8.
  static Norm make(int64_t d, NormKind kind, const ModelWeights& vb);

  at::Tensor forward(const at::Tensor& x) const;
  NormKind kind() const { return kind_; }

 private:
  Norm(NormKind kind, at::Tensor weight, std::optional<at::Tensor> bias, double eps)
      : kind_(kind), weight_(std::move(weight)), bias_(std::move(bias)), eps_(eps) {}
  NormKind kind_;
  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
  double eps_;
};

// Per-channel learnt scale: "scale" (d).
class LayerScale {
 public:
  LayerScale(int64_t d, const ModelWeights& vb) : scale_(vb.get({d}, "scale")) {}
  // Each value of the last dimension times its scale: the layer's output projections take it as
  // they add their outputs to the residual stream.
  const at::Tensor& scale() const { return scale_; }

 private:
  at::Tensor scale_;
};

// Hidden width of the gated block: 11·d/4 for the usual 4·d, else 2·ff/3.
int64_t gated_hidden_dim(const TransformerConfig& cfg);

class FeedForward {
 public:
  // Plain: "linear1", "linear2". Gated: "gating.linear_in" (2·hidden outputs) and
  // "gating.linear_out". Biases exactly when bias_ff.
  FeedForward(const TransformerConfig& cfg, const ModelWeights& vb);

  // With `residual`, its sum with the output (the last product adds it as it stores).
  at::Tensor forward(const at::Tensor& x, const kernels::ProductAddend* residual = nullptr) const;
  bool gated() const { return activation_.has_value(); }

 private:
  ModelLinear in_;   // linear1 or gating.linear_in
  ModelLinear out_;  // linear2 or gating.linear_out
  std::optional<Activation> activation_;
};

}  // namespace zorvi
