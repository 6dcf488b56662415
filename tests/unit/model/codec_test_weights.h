#pragma once
// Weight-store views over tensors made in a test.

#include <ATen/ATen.h>

#include <string>
#include <utility>
#include <vector>

#include "model/safetensors.h"
#include "model/testing/random_weights.h"
#include "model/weights.h"
#include "temp_dir.h"

namespace zorvi::codec_test {

// A weight-store view over the given tensors (written to a scratch file that is gone once
// mapped).
inline ModelWeights weights_of(const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  testing::TempDir dir;
  auto path = dir.file("weights.safetensors");
  write_safetensors(path, tensors);
  return ModelWeights::open(path, at::kFloat, at::kCPU);
}

inline ModelWeights weights_of(const testing::WeightList& list, uint64_t seed = 1) {
  return weights_of(testing::random_tensors(list, seed));
}

}  // namespace zorvi::codec_test
