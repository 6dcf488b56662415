#pragma once
// Bytes of the in-memory weights a step reads whole, for the benchmarks' memory floors.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model/testing/random_weights.h"

namespace zorvi::bench {

// One entry per tensor of `list` under one of `prefixes`, at `element` bytes a value. Weight-normed
// convolutions hold one folded weight the size of their direction tensor; the gains and usage
// counts are not kept. Without `codebooks` the codebooks are left out (a decoder gathers a few of
// their rows).
inline std::vector<int64_t> weight_bytes(const testing::WeightList& list,
                                         const std::vector<std::string>& prefixes, bool codebooks,
                                         int64_t element = 4) {
  std::vector<int64_t> bytes;
  for (const auto& entry : list.entries()) {
    const auto& name = entry.name;
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const auto& p) { return name.rfind(p, 0) == 0; }))
      continue;
    if (name.find("weight_g") != std::string::npos ||
        name.find("_initialized") != std::string::npos ||
        name.find("cluster_usage") != std::string::npos)
      continue;
    if (!codebooks && name.find("embedding_sum") != std::string::npos) continue;
    int64_t n = element;
    for (auto s : entry.shape) n *= s;
    bytes.push_back(n);
  }
  return bytes;
}

}  // namespace zorvi::bench
