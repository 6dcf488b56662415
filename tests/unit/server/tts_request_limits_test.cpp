/*
 * Pins how request values become sampling modes and step budgets. tts_sampling_mode turns
 * temperature, top_k and vocabulary size into a mode, and building a TokenSampler from a mode with
 * an unusable temperature must throw. checked_max_seq_len either returns the budget or throws a
 * Rejection that carries the HTTP status and the text for the client.
 */
#include "server/tts/request_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/protocol/rejection.h"

namespace zorvi::server {
namespace {

using Kind = SamplingMode::Kind;

TEST(TtsRequestLimits, SamplingModes) {
  struct Case {
    double temperature;
    std::uint64_t top_k;
    std::uint64_t vocab;
    Kind kind;
    std::uint64_t k;
  };
  // Top-k needs a temperature above zero and a k of at least 2; with k = 0 or k = 1 the mode is
  // greedy.
  const std::vector<Case> cases = {
      {0.8, 250, 2049, Kind::TopK, 250},
      {0.0, 250, 2049, Kind::Greedy, 0},
      {-1.0, 250, 2049, Kind::Greedy, 0},
      {0.8, 1, 2049, Kind::Greedy, 0},
      {0.8, 0, 2049, Kind::Greedy, 0},
      {0.8, 2, 2049, Kind::TopK, 2},
      // A k beyond the vocabulary is clamped to it, per sampler.
      {0.8, 5000, 2049, Kind::TopK, 2049},
      {0.8, std::numeric_limits<std::uint64_t>::max(), 8000, Kind::TopK, 8000},
  };
  for (const auto& c : cases) {
    const SamplingMode m = tts_sampling_mode(c.temperature, c.top_k, c.vocab);
    EXPECT_EQ(m.kind, c.kind) << c.temperature << " " << c.top_k;
    // The k in a greedy row is a filler, so it is compared for top-k rows only.
    if (c.kind == Kind::TopK) {
      EXPECT_EQ(m.k, c.k) << c.top_k;
      EXPECT_EQ(m.temperature, c.temperature);
      EXPECT_NO_THROW(TokenSampler(1, m));
    }
  }
  // Temperatures that are not numbers never reach a draw: the sampler refuses them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(TokenSampler(1, tts_sampling_mode(nan, 250, 100)), Error);
  EXPECT_THROW(
      TokenSampler(1, tts_sampling_mode(std::numeric_limits<double>::infinity(), 250, 100)), Error);
}

TEST(TtsRequestLimits, StepBudget) {
  // A missing value takes the default, 0 stays 0, and 4500 is still allowed, which makes 4501 the
  // first refusal.
  EXPECT_EQ(checked_max_seq_len(std::nullopt, kDefaultPostedSteps), 2048u);
  EXPECT_EQ(checked_max_seq_len(4500, kDefaultPostedSteps), 4500u);
  EXPECT_EQ(checked_max_seq_len(0, kDefaultPostedSteps), 0u);
  for (const std::uint64_t asked :
       {std::uint64_t{4501}, std::numeric_limits<std::uint64_t>::max()}) {
    try {
      checked_max_seq_len(asked, kDefaultPostedSteps);
      // ADD_FAILURE records the failure without throwing, so the catch below cannot swallow it.
      ADD_FAILURE() << asked << " accepted";
    } catch (const Rejection& r) {
      EXPECT_EQ(r.status(), 400);
      EXPECT_EQ(r.body(),
                "max_seq_len " + std::to_string(asked) + " is above the limit of 4500 steps");
    }
  }
  // The cap itself is the module's to choose.
  EXPECT_THROW(checked_max_seq_len(std::nullopt, 2048, 100), Rejection);
}

}  // namespace
}  // namespace zorvi::server
