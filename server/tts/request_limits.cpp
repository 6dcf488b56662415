/*
 * Bounds the sampler settings and step count of a request: sampling values are clamped, an
 * excessive step count is refused.
 */
#include "server/tts/request_limits.h"

#include <algorithm>
#include <string>

#include "server/protocol/rejection.h"

namespace zorvi::server {

SamplingMode tts_sampling_mode(double temperature, std::uint64_t top_k, std::uint64_t vocab_size) {
  if (temperature <= 0 || top_k < 2) return SamplingMode::greedy();
  // The inner max keeps k at 1 or more for a vocabulary of 0; top_k 250 with 100 entries gives
  // 100.
  return SamplingMode::top_k(std::min(top_k, std::max<std::uint64_t>(vocab_size, 1)), temperature);
}

std::uint64_t checked_max_seq_len(std::optional<std::uint64_t> max_seq_len, std::uint64_t fallback,
                                  std::uint64_t cap) {
  // The fallback is held to the cap too; a count equal to the cap passes.
  const std::uint64_t steps = max_seq_len.value_or(fallback);
  if (steps > cap) {
    throw Rejection(400, "max_seq_len " + std::to_string(steps) + " is above the limit of " +
                             std::to_string(cap) + " steps");
  }
  return steps;
}

}  // namespace zorvi::server
