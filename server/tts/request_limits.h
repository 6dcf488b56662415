// What a synthesis request may ask of the model: its samplers and its step budget. Both come
// from client numbers, so they are bounded here before anything is sized from them.
#pragma once

#include <cstdint>
#include <optional>

#include "model/sampler.h"
#include "server/config/config.h"

namespace zorvi::server {

// Steps of a posted run without `max_seq_len`.
inline constexpr std::uint64_t kDefaultPostedSteps = 2048;
// Steps of a stream without `max_seq_len`.
inline constexpr std::uint64_t kDefaultStreamSteps = 2048;
// The longest run a request may ask for, unless the module's configuration says otherwise.
inline constexpr std::uint64_t kDefaultMaxSeqLenCap = kDefaultTtsMaxSeqLenCap;

// Greedy when the temperature is at most 0 or top-k is below 2, else top-k at that temperature,
// with k clamped to the sampler's vocabulary.
SamplingMode tts_sampling_mode(double temperature, std::uint64_t top_k, std::uint64_t vocab_size);

// The step budget of a request: `max_seq_len`, or `fallback` when absent. Above `cap` the request
// is refused with Rejection 400 (before the synthesis permit is taken).
std::uint64_t checked_max_seq_len(std::optional<std::uint64_t> max_seq_len, std::uint64_t fallback,
                                  std::uint64_t cap = kDefaultMaxSeqLenCap);

}  // namespace zorvi::server
