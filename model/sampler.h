#pragma once
// Seeded draw of one token from a logits vector, on the host.
//
// The generator and the draw code are our own (xoshiro256** seeded through splitmix64, an inverse
// CDF over double-precision probabilities), so one seed gives the same tokens on every machine and
// with every standard library.

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvi {

// How a token is chosen from the logits.
struct SamplingMode {
  enum class Kind {
    Greedy,        // argmax; the lowest index wins a tie
    Temperature,   // softmax(logits / temperature)
    TopK,          // the k largest logits, then temperature
    TopP,          // the smallest set of most likely tokens holding probability p, then temperature
    TopKThenTopP,  // top-k first, then top-p over what is left
    GumbelSoftmax,  // argmax(logits - temperature * ln(-ln u))
  };
  Kind kind = Kind::Greedy;
  double temperature = 1.0;
  uint64_t k = 0;
  double p = 1.0;

  static SamplingMode greedy() { return {}; }
  static SamplingMode with_temperature(double t) { return {Kind::Temperature, t, 0, 1.0}; }
  static SamplingMode top_k(uint64_t k, double t) { return {Kind::TopK, t, k, 1.0}; }
  static SamplingMode top_p(double p, double t) { return {Kind::TopP, t, 0, p}; }
  static SamplingMode top_k_then_top_p(uint64_t k, double p, double t) {
    return {Kind::TopKThenTopP, t, k, p};
  }
  static SamplingMode gumbel_softmax(double t) { return {Kind::GumbelSoftmax, t, 0, 1.0}; }

  // Throws Error when a parameter is out of range (temperature not positive and finite, k of 0,
  // p outside (0, 1]). Greedy takes no parameter.
  void validate() const;
  std::string describe() const;
};

// The sampler's random source: xoshiro256**, seeded through splitmix64.
class SplitMixXoshiro {
 public:
  explicit SplitMixXoshiro(uint64_t seed);
  uint64_t next();
  // Uniform in [0, 1) with 53 random bits.
  double uniform();

 private:
  std::array<uint64_t, 4> s_{};
};

// The k ids of largest logit (all of them when k is not below their count), in candidate order:
// larger logit first, lower index on a tie. Logits must be finite.
std::vector<uint32_t> top_k_candidates(std::span<const float> logits, size_t k);

class TokenSampler {
 public:
  // Throws Error on an invalid mode.
  TokenSampler(uint64_t seed, SamplingMode mode);

  const SamplingMode& mode() const { return mode_; }

  // One token from a one-dimensional logits vector of any floating element type and device.
  // A vector that is empty or holds a NaN or infinity is refused with an Error, so a broken
  // model output never turns into a token.
  uint32_t sample(const at::Tensor& logits);
  uint32_t sample(std::span<const float> logits);

 private:
  uint32_t draw_from(std::vector<double> weights, const std::vector<uint32_t>& ids);

  SamplingMode mode_;
  SplitMixXoshiro rng_;
};

// True when every value is finite (no NaN, no infinity).
bool all_finite(std::span<const float> values);

}  // namespace zorvi
