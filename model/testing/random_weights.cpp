/*
 * Turns a transformer configuration into a list of tensor names and shapes, then fills that list
 * with repeatable pseudo-random floats. The add functions walk the configuration and append
 * entries to the caller's WeightList, which refuses a name it already holds. No values exist until
 * random_tensors allocates the listed tensors, so entries can still be removed or reshaped before
 * that. Names and shapes must match what the model code reads, so a change of layout there needs
 * the same change here.
 */
#include "model/testing/random_weights.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace zorvi::testing {

namespace {

// splitmix64: tiny, fully specified, the same on every platform and library version.
uint64_t splitmix(uint64_t& state) {
  // The caller's state moves on by a fixed odd step and only the copy in z is scrambled, so
  // repeated calls on one state yield a sequence. Unsigned wrap-around is intended.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The full dotted name takes part in the hash, so renaming a tensor or moving it under another
// prefix changes its values, while its position in the list does not.
uint64_t name_seed(uint64_t seed, std::string_view name) {
  uint64_t h = 1469598103934665603ull ^ seed;  // FNV-1a over the name
  // Reading bytes as unsigned char keeps the hash the same whether plain char is signed or not.
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// An RMS norm has a single tensor and ignores the alpha flag. A layer norm always has a bias too,
// and the flag picks the name and shape of its scale. Scales stay within 0.9 to 1.1, close to an
// identity.
void add_norm(WeightList& list, const std::string& prefix, NormKind kind, int64_t d, bool alpha) {
  if (kind == NormKind::RmsNorm) {
    list.add(join_name(prefix, "alpha"), {1, 1, d}, 1.0f, 0.1f);
    return;
  }
  if (alpha)
    list.add(join_name(prefix, "alpha"), {1, 1, d}, 1.0f, 0.1f);
  else
    list.add(join_name(prefix, "weight"), {d}, 1.0f, 0.1f);
  list.add(join_name(prefix, "bias"), {d}, 0.0f, 0.1f);
}

// Integer arithmetic, rounding down. With d = 16, a feed-forward width of 64 equals 4 * d and
// gives 11 * 16 / 4 = 44, where the general rule would give 42; a width of 48 gives 2 * 48 / 3 =
// 32.
int64_t gated_hidden(const TransformerConfig& cfg) {
  const auto d = static_cast<int64_t>(cfg.d_model), ff = static_cast<int64_t>(cfg.dim_feedforward);
  return ff == 4 * d ? 11 * d / 4 : 2 * ff / 3;
}

bool learnable_bias(CrossAttentionGating g) {
  return g == CrossAttentionGating::ConditionalGatedSigmoidLearnableBias ||
         g == CrossAttentionGating::ConditionalGatedTanhLearnableBias;
}

// Requires cfg.cross_attention to be set, which the caller checks first.
void add_cross_gate(WeightList& list, const TransformerConfig& cfg, const std::string& prefix) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  switch (cfg.cross_attention->gating) {
    case CrossAttentionGating::Normal:
      return;
    case CrossAttentionGating::ConstantGatedTanh:
    case CrossAttentionGating::ConstantGatedSigmoid:
      list.add(join_name(prefix, "alpha"), {1, 1, 1}, 2.0f, 1.0f);
      return;
    default: {
      // The bottleneck is an eighth of the model width, rounded down: d = 16 gives 2.
      const auto hidden = static_cast<int64_t>(std::floor(static_cast<float>(d) * 0.125f));
      list.add_linear(join_name(prefix, "alpha.0"), d, hidden, false);
      // Index 1 has no tensors, hence the jump from "alpha.0" to "alpha.2".
      list.add_linear(join_name(prefix, "alpha.2"), hidden, d,
                      learnable_bias(cfg.cross_attention->gating));
    }
  }
}

}  // namespace

std::string join_name(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return std::string(prefix) + "." + std::string(name);
}

WeightList& WeightList::add(std::string name, std::vector<int64_t> shape, float offset,
                            float scale) {
  if (contains(name)) throw Error("tensor " + name + " is listed twice");
  entries_.push_back({std::move(name), std::move(shape), offset, scale});
  return *this;
}

WeightList& WeightList::add_weight(std::string name, std::vector<int64_t> shape) {
  // The scale is computed before shape is moved from. A shape of {48, 16} gives 1 / sqrt(16) =
  // 0.25; an empty shape or a last dimension of 0 counts as fan-in 1, which avoids dividing by
  // zero.
  const float fan_in =
      shape.empty() ? 1.0f : static_cast<float>(std::max<int64_t>(shape.back(), 1));
  return add(std::move(name), std::move(shape), 0.0f, 1.0f / std::sqrt(fan_in));
}

WeightList& WeightList::add_linear(const std::string& prefix, int64_t in_dim, int64_t out_dim,
                                   bool bias) {
  add_weight(join_name(prefix, "weight"), {out_dim, in_dim});
  if (bias) add(join_name(prefix, "bias"), {out_dim}, 0.0f, 0.1f);
  return *this;
}

WeightList& WeightList::add_embedding(const std::string& prefix, int64_t rows, int64_t width,
                                      std::optional<int64_t> low_rank) {
  // With 100 rows, width 16 and rank 4, this lists a (100, 4) table and a (16, 4) projection that
  // widens a looked-up row to 16.
  if (low_rank) {
    add_linear(join_name(prefix, "low_rank"), *low_rank, width, false);
    return add(join_name(prefix, "weight"), {rows, *low_rank}, 0.0f, 1.0f);
  }
  return add(join_name(prefix, "weight"), {rows, width}, 0.0f, 1.0f);
}

bool WeightList::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const WeightEntry& s) { return s.name == name; });
}

void WeightList::remove(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const WeightEntry& s) { return s.name == name; });
  if (it == entries_.end()) throw Error("tensor " + std::string(name) + " is not listed");
  entries_.erase(it);
}

// Only the shape changes: offset and scale keep the values computed for the old one.
void WeightList::reshape(std::string_view name, std::vector<int64_t> shape) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const WeightEntry& s) { return s.name == name; });
  if (it == entries_.end()) throw Error("tensor " + std::string(name) + " is not listed");
  it->shape = std::move(shape);
}

void add_transformer_tensors(WeightList& list, const TransformerConfig& cfg,
                             const std::string& prefix, const TransformerTensorOptions& options) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  const auto heads = static_cast<int64_t>(cfg.num_heads);
  // A repeat of 0 is treated as 1, so the division below is defined.
  const auto kv_repeat = static_cast<int64_t>(std::max<uint64_t>(cfg.kv_repeat, 1));
  const int64_t head_dim = heads ? d / heads : 0;
  // Keys and values together, hence the factor 2. With d = 16, 2 heads and no repeat this is 2 * 2
  // * 8 = 32; a repeat of 2 halves it to 16.
  const int64_t kv_out = 2 * (heads / kv_repeat) * head_dim;
  for (uint64_t i = 0; i < cfg.num_layers; ++i) {
    const auto layer = join_name(prefix, "layers." + std::to_string(i));
    const auto attn = join_name(layer, "self_attn");
    // Query, key and value projections are stacked by rows in one matrix, so d = 16 and kv_out =
    // 32 give (48, 16).
    list.add_weight(join_name(attn, "in_proj_weight"), {d + kv_out, d});
    if (cfg.bias_attn) list.add(join_name(attn, "in_proj_bias"), {d + kv_out}, 0.0f, 0.1f);
    list.add_linear(join_name(attn, "out_proj"), d, d, cfg.bias_attn);
    add_norm(list, join_name(layer, "norm1"), cfg.norm, d, options.layer_norm_alpha);
    add_norm(list, join_name(layer, "norm2"), cfg.norm, d, options.layer_norm_alpha);
    // The configured value only decides whether these tensors exist; their contents range from
    // 0.25 to 0.75.
    if (cfg.layer_scale) {
      list.add(join_name(layer, "layer_scale_1.scale"), {d}, 0.5f, 0.25f);
      list.add(join_name(layer, "layer_scale_2.scale"), {d}, 0.5f, 0.25f);
    }
    if (cfg.cross_attention) {
      const auto& ca = *cfg.cross_attention;
      add_norm(list, join_name(layer, "norm_cross"), ca.norm, d, options.layer_norm_alpha);
      const auto cross = join_name(layer, "cross_attention");
      // When layers share cross-attention, the projections are listed under layer 0 alone, while
      // each layer still gets its own norm and gate.
      if (!cfg.shared_cross_attn || i == 0) {
        // A source width of 0 means the model width. It shapes only the split key/value matrix,
        // since the packed one has a single input width, d.
        const int64_t source = ca.dim ? static_cast<int64_t>(ca.dim) : d;
        if (options.cross_attn_packed) {
          list.add_weight(join_name(cross, "in_proj_weight"), {d + kv_out, d});
          if (cfg.bias_attn) list.add(join_name(cross, "in_proj_bias"), {d + kv_out}, 0.0f, 0.1f);
        } else {
          list.add_weight(join_name(cross, "in_proj_weight_q"), {d, d});
          list.add_weight(join_name(cross, "in_proj_weight_kv"), {kv_out, source});
          if (cfg.bias_attn) {
            list.add(join_name(cross, "in_proj_bias_q"), {d}, 0.0f, 0.1f);
            list.add(join_name(cross, "in_proj_bias_kv"), {kv_out}, 0.0f, 0.1f);
          }
        }
        list.add_linear(join_name(cross, "out_proj"), d, d, cfg.bias_attn);
      }
      add_cross_gate(list, cfg, join_name(cross, "gate"));
    }
    if (cfg.gating) {
      const int64_t hidden = gated_hidden(cfg);
      // The input projection is twice as wide as what linear_out takes, because a gated unit
      // multiplies one half by the other. A hidden size of 44 with d = 16 gives (88, 16) and (16,
      // 44).
      list.add_linear(join_name(layer, "gating.linear_in"), d, 2 * hidden, cfg.bias_ff);
      list.add_linear(join_name(layer, "gating.linear_out"), hidden, d, cfg.bias_ff);
    } else {
      const auto ff = static_cast<int64_t>(cfg.dim_feedforward);
      list.add_linear(join_name(layer, "linear1"), d, ff, cfg.bias_ff);
      list.add_linear(join_name(layer, "linear2"), ff, d, cfg.bias_ff);
    }
  }
}

void add_proj_transformer_tensors(WeightList& list, int64_t input_dim,
                                  const std::vector<int64_t>& output_dims,
                                  const TransformerConfig& cfg, const std::string& prefix,
                                  const TransformerTensorOptions& options) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  add_transformer_tensors(list, cfg, join_name(prefix, "transformer"), options);
  if (input_dim != d) list.add_linear(join_name(prefix, "input_proj"), input_dim, d, false);
  // The index is the output's position, so skipped outputs leave gaps: widths {16, 32} with d = 16
  // list only "output_projs.1".
  for (size_t i = 0; i < output_dims.size(); ++i)
    if (output_dims[i] != d)
      list.add_linear(join_name(prefix, "output_projs." + std::to_string(i)), d, output_dims[i],
                      false);
}

std::vector<std::pair<std::string, at::Tensor>> random_tensors(const WeightList& list,
                                                               uint64_t seed) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  out.reserve(list.entries().size());
  for (const auto& entry : list.entries()) {
    auto t = at::empty(entry.shape, at::TensorOptions().dtype(at::kFloat));
    auto* p = t.data_ptr<float>();
    uint64_t state = name_seed(seed, entry.name);
    for (int64_t i = 0; i < t.numel(); ++i) {
      // 24 random bits -> u in [-1, 1).
      const float u = static_cast<float>(splitmix(state) >> 40) / 8388608.0f - 1.0f;
      p[i] = entry.offset + entry.scale * u;
    }
    out.emplace_back(entry.name, std::move(t));
  }
  return out;
}

void write_random_weights(const std::filesystem::path& path, const WeightList& list,
                          uint64_t seed) {
  // The full set of tensors is held in memory before it is written.
  write_safetensors(path, random_tensors(list, seed));
}

TransformerConfig small_transformer_config() {
  TransformerConfig cfg;
  cfg.d_model = 16;
  cfg.num_heads = 2;
  cfg.num_layers = 2;
  cfg.causal = true;
  cfg.norm_first = true;
  cfg.bias_ff = false;
  cfg.bias_attn = false;
  cfg.layer_scale = 0.01;
  cfg.positional_embedding = PositionalEmbedding::Rope;
  cfg.gating = Activation{Activation::Kind::Silu, 0.0};
  cfg.norm = NormKind::RmsNorm;
  cfg.context = 6;
  cfg.max_period = 10000;
  cfg.max_seq_len = 1000;
  cfg.kv_repeat = 1;
  // Four times d_model, so the gated hidden size is 44.
  cfg.dim_feedforward = 64;
  return cfg;
}

}  // namespace zorvi::testing
