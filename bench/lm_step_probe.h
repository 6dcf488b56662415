#pragma once
// The read probe of one language-model step (bench/read_probe.h): what the step reads, laid out
// as the step's tensors. Shared by the step benchmark and the conversation benchmark.
//
// Include only from files compiled with OpenMP (see parallel_chunks.h).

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
// slice reads k rows of each.
inline ReadProbe step_probe(const LmConfig& cfg, const testing::WeightList& list,
                            at::ScalarType dtype) {
  const int64_t elem = elem_bytes(dtype);
  std::vector<int64_t> tensors, caches;
  for (const auto& entry : list.entries()) {
    const bool table = entry.name.find("emb") != std::string::npos &&
                       entry.name.find("low_rank") == std::string::npos;
    if (table) continue;
    int64_t n = 1;
    for (int64_t d : entry.shape) n *= d;
    tensors.push_back(n * elem);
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
