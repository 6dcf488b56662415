#pragma once
// The read probe of one language-model step (bench/read_probe.h): what the step reads, laid out
// as the step's tensors. Shared by the step benchmark and the conversation benchmark.

#include <cstdint>
#include <string>
#include <vector>

#include "model/lm.h"
#include "model/testing/lm_weights.h"

#include "bench/lm_step_timing.h"
#include "bench/read_probe.h"

namespace zorvi::bench {

// A probe of what a step reads: every weight it multiplies (embedding tables contribute a few
// rows only), the key/value rings of the main transformer as far as they are filled (given to
// ReadProbe::read), and the depth transformer's rings, which every step fills afresh: its k-th
// slice reads k rows of each. With a cross-attention source of `source_length` frames, each
// layer reads the source's keys and values, projected once per source, instead of the
// projection's weight.
inline ReadProbe step_probe(const LmConfig& cfg, const testing::WeightList& list,
                            at::ScalarType dtype, int64_t source_length = 0) {
  const int64_t elem = elem_bytes(dtype);
  std::vector<int64_t> tensors, caches;
  int64_t projected_source_rows = 0;
  for (const auto& entry : list.entries()) {
    const bool table = entry.name.find("emb") != std::string::npos &&
                       entry.name.find("low_rank") == std::string::npos;
    if (table) continue;
    int64_t n = 1;
    for (int64_t d : entry.shape) n *= d;
    if (entry.name.find("cross_attention.in_proj_bias_kv") != std::string::npos) continue;
    if (entry.name.find("cross_attention.in_proj_weight_kv") != std::string::npos) {
      projected_source_rows = entry.shape.front();
      continue;
    }
    // The packed form: the query's rows first, then the source's.
    if (entry.name.ends_with("cross_attention.in_proj_weight")) {
      const auto d_model = static_cast<int64_t>(cfg.transformer.d_model);
      projected_source_rows = entry.shape.front() - d_model;
      n = d_model * entry.shape.back();
    }
    tensors.push_back(n * elem);
  }
  if (cfg.transformer.cross_attention && source_length > 0) {
    for (uint64_t i = 0; i < cfg.transformer.num_layers; ++i)
      tensors.push_back(projected_source_rows * source_length * elem);
  }
  const auto& t = cfg.transformer;
  for (uint64_t i = 0; i < 2 * t.num_layers; ++i)
    caches.push_back(static_cast<int64_t>(t.context * t.d_model) * elem);
  if (cfg.depformer) {
    const auto& d = cfg.depformer->transformer;
    const auto slices = static_cast<int64_t>(cfg.depformer->num_slices);
    const int64_t rows = slices * (slices + 1) / 2;
    for (uint64_t i = 0; i < 2 * d.num_layers; ++i)
      tensors.push_back(rows * static_cast<int64_t>(d.d_model) * elem);
  }
  return ReadProbe(tensors, caches);
}

}  // namespace zorvi::bench
