/*
 * Turns a transformer configuration into random weights that exist twice: as a file opened through
 * the real loader, and as plain tensors by name. A test builds the transformer under test from the
 * opened store and hands the map to the reference, which recomputes the same layers without a
 * cache. Both sides then use the same numbers, and `close` compares their outputs. A fixture has
 * to be filled by one of the open functions before its store or its tensors are used.
 */
#pragma once
// Shared helpers of the transformer tests: random weights for a configuration, written to a
// scratch file and opened as a store, and a brute-force reference of the layer stack.

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "model/config.h"
#include "model/testing/random_weights.h"
#include "model/weights.h"
#include "temp_dir.h"

namespace zorvi::testing {

// `vb` is empty until an open function has run. Members are destroyed in reverse order, so the
// store goes before the directory that holds its file.
struct FixtureWeights {
  TempDir dir;
  std::map<std::string, at::Tensor> tensors;
  std::optional<ModelWeights> vb;
};

inline void open_fixture(FixtureWeights& w, const WeightList& list, uint64_t seed = 1,
                         at::ScalarType dtype = at::kFloat) {
  auto path = w.dir.file("weights.safetensors");
  auto tensors = random_tensors(list, seed);
  write_safetensors(path, tensors);
  // The map keeps the tensors as generated, whatever `dtype` the store is opened with.
  for (auto& [name, t] : tensors) w.tensors[name] = t;
  w.vb = ModelWeights::open(path, dtype, at::kCPU);
}

// The reference looks names up as "layers.0...", without a prefix, so fixtures meant for it need
// the empty default.
inline void open_transformer_fixture(FixtureWeights& w, const TransformerConfig& cfg,
                                     const std::string& prefix = "",
                                     const TransformerTensorOptions& options = {},
                                     uint64_t seed = 1) {
  WeightList list;
  add_transformer_tensors(list, cfg, prefix, options);
  open_fixture(w, list, seed);
}

// The stack over a whole sequence at once, written the plain way: query q sees key k when
// q - window < k <= q and k >= first_visible[slot]. Supports rope, RMS or layer norm (weight
// form), layer scale and gated or plain feed-forward, no cross-attention.
inline at::Tensor reference_transformer(const std::map<std::string, at::Tensor>& w,
                                        const TransformerConfig& cfg, const at::Tensor& x,
                                        int64_t window, int64_t first_position = 0) {
  const int64_t b = x.size(0), t = x.size(1), d = static_cast<int64_t>(cfg.d_model);
  const int64_t heads = static_cast<int64_t>(cfg.num_heads), hd = d / heads;
  auto get = [&](const std::string& n) { return w.at(n); };
  auto norm = [&](const std::string& p, const at::Tensor& v) {
    // alpha is stored as (1, 1, d) and viewed as (d) to scale the last dimension.
    if (cfg.norm == NormKind::RmsNorm)
      return v * at::rsqrt(v.square().mean(-1, true) + 1e-8) * get(p + ".alpha").view({d});
    return at::layer_norm(v, {d}, get(p + ".weight"), get(p + ".bias"), 1e-5);
  };
  // Turns the pair (2i, 2i + 1) by position / max_period^(2i / hd). With hd 8, max_period 10000
  // and position 3, pair 0 turns by 3 radians and pair 1 by 3 / 10 = 0.3.
  auto rotate = [&](const at::Tensor& v) {  // (b, h, t, hd), interleaved pairs
    auto out = v.clone();
    for (int64_t p = 0; p < t; ++p)
      for (int64_t i = 0; i < hd / 2; ++i) {
        const double angle = static_cast<double>(first_position + p) /
                             std::pow(static_cast<double>(cfg.max_period), 2.0 * i / hd);
        // Both are views of `v`, while the results go into the clone; writing in place would
        // change `a` before the second line reads it.
        auto a = v.select(2, p).select(-1, 2 * i), c = v.select(2, p).select(-1, 2 * i + 1);
        out.select(2, p).select(-1, 2 * i).copy_(a * std::cos(angle) - c * std::sin(angle));
        out.select(2, p).select(-1, 2 * i + 1).copy_(a * std::sin(angle) + c * std::cos(angle));
      }
    return out;
  };
  // With window 6, query 7 sees keys 2 to 7. The window must be at least 1: otherwise a whole row
  // is minus infinity and the softmax gives NaN.
  auto mask = at::zeros({t, t});
  for (int64_t q = 0; q < t; ++q)
    for (int64_t k = 0; k < t; ++k)
      if (k > q || q - k >= window) mask[q][k] = -std::numeric_limits<float>::infinity();
  at::Tensor h = x;
  for (uint64_t l = 0; l < cfg.num_layers; ++l) {
    const std::string p = "layers." + std::to_string(l) + ".";
    // The rows of the packed matrix are query, key and value in this order, so the last dimension
    // splits into 3 x heads x hd.
    auto qkv = at::matmul(norm(p + "norm1", h), get(p + "self_attn.in_proj_weight").t())
                   .view({b, t, 3, heads, hd});
    auto q = qkv.select(2, 0).transpose(1, 2), k = qkv.select(2, 1).transpose(1, 2),
         v = qkv.select(2, 2).transpose(1, 2);
    if (cfg.positional_embedding == PositionalEmbedding::Rope) {
      q = rotate(q);
      k = rotate(k);
    }
    auto att = at::softmax(
        at::matmul(q, k.transpose(-1, -2)) / std::sqrt(static_cast<double>(hd)) + mask, -1);
    auto a = at::matmul(at::matmul(att, v).transpose(1, 2).reshape({b, t, d}),
                        get(p + "self_attn.out_proj.weight").t());
    if (cfg.layer_scale) a = a * get(p + "layer_scale_1.scale");
    h = h + a;
    auto n2 = norm(p + "norm2", h);
    at::Tensor f;
    if (cfg.gating) {
      // The first half goes through SiLU and gates the second.
      auto in = at::matmul(n2, get(p + "gating.linear_in.weight").t());
      auto halves = in.chunk(2, -1);
      f = at::matmul(at::silu(halves[0]) * halves[1], get(p + "gating.linear_out.weight").t());
    } else {
      f = at::matmul(at::gelu(at::matmul(n2, get(p + "linear1.weight").t())),
                     get(p + "linear2.weight").t());
    }
    if (cfg.layer_scale) f = f * get(p + "layer_scale_2.scale");
    h = h + f;
  }
  return h;
}

// Sizes are compared first because `allclose` broadcasts and could accept a result of the wrong
// shape.
inline bool close(const at::Tensor& a, const at::Tensor& b, double tol = 1e-4) {
  return a.sizes().equals(b.sizes()) && at::allclose(a, b, tol, tol);
}

}  // namespace zorvi::testing
