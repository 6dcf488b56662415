/*
 * Tests the sampler that draws one audio token per slice from a single hidden vector, feeding each
 * token into the next slice. Each test builds a small model from random weights and compares runs
 * that should agree: repeated, fresh, guided with a neutral factor, or with forced inputs. The
 * sampler works on internal state, so several tests also check that neither a finished nor a
 * failed call affects the next one.
 */
#include "model/depformer.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::SmallLmOptions;
using testing::TempWeights;

constexpr int64_t kDModel = 16;

struct DepFixture {
  explicit DepFixture(SmallLmOptions options = {})
      : cfg(testing::small_lm_config(options)), weights(testing::lm_tensor_list(cfg)) {}
  // Opens the weights again and returns a separate instance with the same parameters, which serves
  // as the unused reference in the state checks.
  DepFormer make() const {
    return DepFormer(cfg.text_in_vocab_size, cfg.audio_vocab_size, kDModel, *cfg.depformer,
                     weights.open().pp("depformer"));
  }
  LmConfig cfg;
  TempWeights weights;
};

// A local generator makes the tensor depend on the seed alone, so hidden(1, 3) called twice gives
// equal inputs.
at::Tensor hidden(int64_t batch, uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return at::randn({batch, 1, kDModel}, gen);
}

// The sampler is created per call, so no sampler state can link two runs.
std::vector<uint32_t> greedy(DepFormer& dep, const at::Tensor& h, std::optional<uint32_t> text,
                             const AcousticDelayForcing& forcing = {}) {
  TokenSampler s(0, SamplingMode::greedy());
  return dep.sample(h, text, forcing, s);
}

TEST(DepFormerTest, GreedyIsDeterministicAndCarriesNothingBetweenCalls) {
  for (const auto& options : {SmallLmOptions{}, SmallLmOptions{.low_rank = 4}}) {
    DepFixture f(options);
    DepFormer dep = f.make();
    const at::Tensor h = hidden(1, 1);
    const auto first = greedy(dep, h, 5);
    ASSERT_EQ(first.size(), 4u);
    for (uint32_t t : first) EXPECT_LT(t, f.cfg.audio_vocab_size - 1);  // the pad is never drawn
    greedy(dep, hidden(1, 2), 9);  // a different step in between
    EXPECT_EQ(greedy(dep, h, 5), first);
    DepFormer fresh = f.make();
    EXPECT_EQ(greedy(fresh, h, 5), first);
    EXPECT_NE(greedy(dep, h, std::nullopt), std::vector<uint32_t>{})
        << "no text token still samples";
  }
}

TEST(DepFormerTest, GuidanceWithAlphaOneEqualsTheUnguidedRow) {
  DepFixture f;
  DepFormer dep = f.make();
  for (uint64_t seed = 0; seed < 4; ++seed) {
    const at::Tensor h = hidden(1, seed);
    // Row 0 is the guided input and row 1 the one to steer away from. With a factor of 1 the
    // second row cancels out, so its unrelated contents must not show.
    const at::Tensor pair = at::cat({h, hidden(1, seed + 100)}, 0);
    // Two samplers with equal seeds are needed because drawing advances a sampler; sharing one
    // would give the second call different random numbers.
    TokenSampler a(seed, SamplingMode::top_k(5, 1.0)), b(seed, SamplingMode::top_k(5, 1.0));
    EXPECT_EQ(dep.sample_cfg(pair, 1.0, 3, {}, a), dep.sample(h, 3, {}, b)) << seed;
  }
}

TEST(DepFormerTest, ForcingReplacesOnlyWhatTheNextSliceEmbeds) {
  DepFixture f;
  DepFormer dep = f.make();
  const at::Tensor h = hidden(1, 7);
  const auto free_run = greedy(dep, h, 5);
  // Forcing each slice's input to the token it would have got anyway changes nothing.
  AcousticDelayForcing same(free_run.begin(), free_run.end());
  EXPECT_EQ(greedy(dep, h, 5, same), free_run);
  // A forced entry for the last slice has no effect; one on slice 1 leaves slices 0 and 1 alone.
  const uint32_t pad = static_cast<uint32_t>(f.cfg.audio_vocab_size - 1);
  // Entry i replaces the token of slice i as input to slice i + 1. With four slices, entry 3 has
  // no reader.
  EXPECT_EQ(greedy(dep, h, 5, {std::nullopt, std::nullopt, std::nullopt, pad}), free_run);
  // Entry 1 is first read by slice 2, so only slices 2 and 3 may change.
  const auto forced = greedy(dep, h, 5, {std::nullopt, pad, pad});
  ASSERT_EQ(forced.size(), 4u);
  EXPECT_EQ(forced[0], free_run[0]);
  EXPECT_EQ(forced[1], free_run[1]);
  // A one-entry list forces only what slice 1 embeds.
  const auto one = greedy(dep, h, 5, {pad});
  EXPECT_EQ(one[0], free_run[0]);
}

TEST(DepFormerTest, RefusesWrongBatchAndOutOfRangeTokens) {
  DepFixture f;
  DepFormer dep = f.make();
  TokenSampler s(0, SamplingMode::greedy());
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Plain sampling takes exactly one row, guided sampling exactly two.
  const Case cases[] = {
      {[&] { dep.sample(hidden(2, 1), 5, {}, s); }, "unexpected batch size 2"},
      {[&] { dep.sample_cfg(hidden(1, 1), 2.0, 5, {}, s); }, "unexpected batch size 1"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The vocabulary size itself is the first id out of range, for text here and for a forced audio
  // token below. The pad, one lower, is accepted as a forced token in the test above.
  EXPECT_THROW(dep.sample(hidden(1, 1), static_cast<uint32_t>(f.cfg.text_in_vocab_size), {}, s),
               Error);
  EXPECT_THROW(dep.sample(hidden(1, 1), 5, {static_cast<uint32_t>(f.cfg.audio_vocab_size)}, s),
               Error);
  // The failed calls leave nothing behind.
  DepFormer fresh = f.make();
  EXPECT_EQ(greedy(dep, hidden(1, 3), 5), greedy(fresh, hidden(1, 3), 5));
}

TEST(DepFormerTest, NoSlicesGiveAnEmptyList) {
  DepFixture f;
  // Works on a copy so that the fixture's configuration, from which the weights were generated,
  // keeps its slices.
  DepFormerConfig none = *f.cfg.depformer;
  none.num_slices = 0;
  DepFormer dep(f.cfg.text_in_vocab_size, f.cfg.audio_vocab_size, kDModel, none,
                f.weights.open().pp("depformer"));
  EXPECT_TRUE(greedy(dep, hidden(1, 1), 5).empty());
}

}  // namespace
}  // namespace zorvi
