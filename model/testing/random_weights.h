#pragma once
// Seeded random weights for tests, benchmarks and demo models.
//
// A `WeightList` collects (name, shape, value range) entries; model-specific helpers append
// the tensors a configuration asks for (the transformer's here, other models' next to their own
// code); one writer turns the list into tensors or a safetensors file. Each tensor's values
// depend only on the seed and its own name, so adding tensors to a list never changes the others.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/config.h"
#include "model/weights.h"

namespace zorvi::testing {

struct WeightEntry {
  std::string name;
  std::vector<int64_t> shape;
  float offset = 0.0f;  // values are offset + scale * u, u uniform in [-1, 1]
  float scale = 1.0f;
};

class WeightList {
 public:
  // A tensor with values in offset ± scale.
  WeightList& add(std::string name, std::vector<int64_t> shape, float offset, float scale);
  // A weight whose values are ±1/sqrt(fan-in), fan-in being the last dimension: keeps
  // activations of random stacks in a sane range.
  WeightList& add_weight(std::string name, std::vector<int64_t> shape);
  // "weight" (out, in) and, with bias, "bias" (out) under `prefix`.
  WeightList& add_linear(const std::string& prefix, int64_t in_dim, int64_t out_dim, bool bias);
  // A table "weight" (rows, width), or the low-rank pair when `low_rank` is set.
  WeightList& add_embedding(const std::string& prefix, int64_t rows, int64_t width,
                            std::optional<int64_t> low_rank = std::nullopt);

  const std::vector<WeightEntry>& entries() const { return entries_; }
  bool contains(std::string_view name) const;
  // Drops a tensor (tests use it to make a file with one tensor missing).
  void remove(std::string_view name);
  // Changes one tensor's shape (tests of shape errors).
  void reshape(std::string_view name, std::vector<int64_t> shape);

 private:
  std::vector<WeightEntry> entries_;
};

// Which of the accepted weight layouts to write.
struct TransformerTensorOptions {
  bool layer_norm_alpha = false;   // layer norms store "alpha" (1, 1, d) rather than "weight" (d)
  bool cross_attn_packed = false;  // one "in_proj_weight" rather than the split q / kv pair
};

// "." joined, skipping an empty prefix.
std::string join_name(std::string_view prefix, std::string_view name);

// Every tensor a `StreamingTransformer` / `BatchedTransformer` built from `cfg` reads under
// `prefix` (for example "transformer").
void add_transformer_tensors(WeightList& list, const TransformerConfig& cfg,
                             const std::string& prefix,
                             const TransformerTensorOptions& options = {});

// The projected wrapper: "transformer" plus the projections for widths other than d_model.
void add_proj_transformer_tensors(WeightList& list, int64_t input_dim,
                                  const std::vector<int64_t>& output_dims,
                                  const TransformerConfig& cfg, const std::string& prefix,
                                  const TransformerTensorOptions& options = {});

// Deterministic tensors (f32, CPU) for the list.
std::vector<std::pair<std::string, at::Tensor>> random_tensors(const WeightList& list,
                                                               uint64_t seed);
void write_random_weights(const std::filesystem::path& path, const WeightList& list, uint64_t seed);

// A small transformer configuration for tests: every dimension tiny, rope, rms norm, gated ff.
TransformerConfig small_transformer_config();

}  // namespace zorvi::testing
