/*
 * Writes seeded random tensors to a temporary safetensors file that lives as long as its owner. A
 * config becomes a tensor list, the list becomes the file, and `open` can load it repeatedly.
 */
#pragma once
// Small random-weight language models written to a temporary file for one test.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "model/testing/lm_weights.h"
#include "model/weights.h"

namespace zorvi::testing {

class TempWeights {
 public:
  explicit TempWeights(const WeightList& list, uint64_t seed = 3) {
    // The process id separates test processes running together, the counter separates objects
    // within one.
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() / ("zorvi-lm-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter++) + ".safetensors");
    write_random_weights(path_, list, seed);
  }
  ~TempWeights() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would delete the file while the other object still needs it.
  TempWeights(const TempWeights&) = delete;
  TempWeights& operator=(const TempWeights&) = delete;

  ModelWeights open(at::ScalarType dtype = at::kFloat) const {
    return ModelWeights::open(path_, dtype, at::kCPU);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline WeightList lm_tensor_list(const LmConfig& cfg) {
  WeightList list;
  add_lm_tensors(list, cfg);
  return list;
}

}  // namespace zorvi::testing
