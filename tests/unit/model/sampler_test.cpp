/*
 * Checks how tokens are drawn from logits: repeatability for a seed, pinned draws, draw
 * frequencies, top-k candidate order on several kernel variants, and refusal of bad logits or
 * modes. Many cases feed the shared kLogits to draws, which calls one sampler repeatedly, so its
 * generator state carries on from draw to draw. Expected results come from plain reference code,
 * namely a softmax in double and a stable sort of ids.
 */
#include "model/sampler.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "base/error.h"
#include "model/testing/kernel_isas.h"

namespace zorvi {
namespace {

std::vector<uint32_t> draws(TokenSampler& s, const std::vector<float>& logits, int n) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(s.sample(std::span<const float>(logits)));
  return out;
}

// Subtracting the largest logit keeps each exponent at or below 0, so exp cannot overflow, and the
// common factor cancels in the division. Needs t > 0 and finite logits.
std::vector<double> softmax(const std::vector<float>& logits, double t) {
  double mx = -INFINITY;
  for (float l : logits) mx = std::max(mx, double(l));
  std::vector<double> p;
  double sum = 0;
  for (float l : logits) sum += std::exp((l - mx) / t);
  for (float l : logits) p.push_back(std::exp((l - mx) / t) / sum);
  return p;
}

// From largest to smallest logit the ids run 1, 3, 5, 0, 4, 2. The values are distinct, so each
// top-k set is unambiguous.
const std::vector<float> kLogits = {0.5f, 2.0f, -1.0f, 1.5f, 0.0f, 1.0f};

TEST(SamplerTest, GreedyTakesTheLargestLogitAndTheLowestIndexOnATie) {
  TokenSampler s(7, SamplingMode::greedy());
  EXPECT_EQ(s.sample(std::span<const float>(kLogits)), 1u);
  const std::vector<float> tie = {1.0f, 3.0f, 3.0f, -2.0f};
  EXPECT_EQ(s.sample(std::span<const float>(tie)), 1u);
}

TEST(SamplerTest, SameSeedGivesSameDrawsAndOtherSeedsDiffer) {
  const SamplingMode modes[] = {
      SamplingMode::with_temperature(1.0), SamplingMode::top_k(4, 0.8),
      SamplingMode::top_p(0.9, 1.2),       SamplingMode::top_k_then_top_p(5, 0.95, 1.0),
      SamplingMode::gumbel_softmax(1.0),
  };
  for (const auto& mode : modes) {
    // Samplers a and b share a seed and must agree draw for draw. Over 64 draws, a chance match
    // with the differently seeded c is negligible.
    TokenSampler a(42, mode), b(42, mode), c(43, mode);
    const auto da = draws(a, kLogits, 64), db = draws(b, kLogits, 64), dc = draws(c, kLogits, 64);
    EXPECT_EQ(da, db) << mode.describe();
    EXPECT_NE(da, dc) << mode.describe();
  }
}

// Pins the generator and the draw code: a change to either would make old seeds give other
// audio on every machine.
TEST(SamplerTest, KnownDrawsForAFixedSeed) {
  // Top-k 4 leaves ids 1, 3, 5 and 0, and the pinned list holds no others.
  TokenSampler s(299792458, SamplingMode::top_k(4, 0.8));
  EXPECT_EQ(draws(s, kLogits, 12), (std::vector<uint32_t>{1, 1, 5, 1, 1, 0, 3, 1, 1, 1, 1, 3}));
  // The raw generator output is pinned apart from the draws, so a failure shows whether the
  // generator or only the code using it changed.
  SplitMixXoshiro rng(0);
  EXPECT_EQ(rng.next(), 0x99ec5f36cb75f2b4ULL);
}

TEST(SamplerTest, DrawFrequenciesFollowTheModeDistribution) {
  constexpr int kN = 40000;
  struct Case {
    SamplingMode mode;
    std::vector<double> expected;
  };
  // Top-k 3 keeps ids 1, 3, 5; top-p 0.6 at temperature 1 keeps ids 1 and 3 (0.38 + 0.23 >= 0.6).
  const auto p1 = softmax(kLogits, 1.0);
  // Taking the largest of the scaled logits plus Gumbel noise draws from their softmax, so the
  // gumbel_softmax case is compared with plain softmax at its own temperature.
  const auto p07 = softmax(kLogits, 0.7);
  // These are the logits of ids 1, 3 and 5. Normalising over them alone gives the probabilities
  // that remain after the top-k cut.
  const std::vector<float> top3 = {2.0f, 1.5f, 1.0f};
  const auto pk = softmax(top3, 0.8);
  // At temperature 1, id 1 has about 0.42 and id 3 about 0.25, so 0.6 is reached only with both.
  // Dividing by their sum of 0.67 gives expected frequencies of about 0.62 and 0.38. Cutting to
  // the top three first selects the same pair.
  const double top2 = p1[1] + p1[3];
  const Case cases[] = {
      {SamplingMode::with_temperature(1.0), p1},
      {SamplingMode::gumbel_softmax(0.7), p07},
      {SamplingMode::top_k(3, 0.8), {0, pk[0], 0, pk[1], 0, pk[2]}},
      {SamplingMode::top_p(0.6, 1.0), {0, p1[1] / top2, 0, p1[3] / top2, 0, 0}},
      {SamplingMode::top_k_then_top_p(3, 0.6, 1.0), {0, p1[1] / top2, 0, p1[3] / top2, 0, 0}},
  };
  for (const auto& c : cases) {
    TokenSampler s(1234, c.mode);
    std::vector<int> counts(kLogits.size());
    for (uint32_t t : draws(s, kLogits, kN)) counts[t]++;
    for (size_t i = 0; i < kLogits.size(); ++i) {
      const double freq = double(counts[i]) / kN;
      // An id outside the candidate set must not be drawn even once, so this check has no
      // tolerance.
      if (c.expected[i] == 0) {
        EXPECT_EQ(counts[i], 0) << c.mode.describe() << " id " << i;
      } else {
        // The standard deviation of a frequency is at most sqrt(0.25 / 40000) = 0.0025, so the
        // tolerance is at least six of them.
        EXPECT_NEAR(freq, c.expected[i], 0.015) << c.mode.describe() << " id " << i;
      }
    }
  }
}

TEST(SamplerTest, TinyTopPAndTopKOfOneAreGreedy) {
  // Id 1 alone already exceeds a top-p of 1e-6, and with top-k 1 a single id is left, so a
  // temperature of 5 cannot spread the draws.
  for (const auto& mode : {SamplingMode::top_p(1e-6, 1.0), SamplingMode::top_k(1, 5.0),
                           SamplingMode::top_k_then_top_p(1, 1.0, 1.0)}) {
    TokenSampler s(5, mode);
    for (uint32_t t : draws(s, kLogits, 50)) EXPECT_EQ(t, 1u) << mode.describe();
  }
}

// The top-k candidates against a full sort of the ids, with ties that the cut falls inside.
TEST(SamplerTest, TopKCandidatesAreTheFirstOfTheFullCandidateOrder) {
  std::mt19937 gen(5);
  struct Case {
    size_t vocabulary, distinct, k;
    bool extremes;  // the largest, smallest and subnormal values of both signs among them
  };
  const float max = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Few distinct values force ties at the cut: 2048 logits over 7 values put about 290 ids on each
  // level, more than the k of 250. Other rows take k equal to the vocabulary, or above it as with
  // 9 over 6.
  for (const auto& c : std::vector<Case>{{2048, 2048, 250, false},
                                         {2048, 7, 250, false},
                                         {10, 1, 3, false},
                                         {33, 4, 32, false},
                                         {5, 5, 5, false},
                                         {6, 2, 9, false},
                                         {8001, 8001, 25, true},
                                         {2047, 3, 250, true},
                                         {40, 40, 17, true}}) {
    // The generator lives outside both loops and keeps advancing, so each kernel variant gets its
    // own random logits.
    for (auto isa : testing::kernel_isas_here()) {
      kernels::KernelIsaCap cap(isa);
      SCOPED_TRACE(::testing::Message() << testing::kernel_isa_name(isa) << ", " << c.vocabulary
                                        << " logits, k " << c.k);
      std::vector<float> logits(c.vocabulary);
      std::uniform_int_distribution<size_t> pick(0, c.distinct - 1);
      // Quarter steps from -1.0 are exact in float, so equal picks are true ties. Pick 4 gives
      // 0.0, which ties with the -0.0 stored at index 0.
      for (auto& l : logits) l = static_cast<float>(pick(gen)) * 0.25f - 1.0f;
      logits[0] = -0.0f;  // equal to 0.0, so ordered by index among the zeros
      if (c.extremes) {
        const float edges[] = {max, -max, tiny, -tiny, 1e-30f, -1e30f, 0.0f, max};
        // Fills indices 1, 4, and so on up to 22, so a row with extremes needs at least 23 logits.
        // The largest float lands at both 1 and 22, which puts a tie at the very top.
        for (size_t i = 0; i < std::size(edges); ++i) logits[3 * i + 1] = edges[i];
      }
      std::vector<uint32_t> want(c.vocabulary);
      std::iota(want.begin(), want.end(), 0u);
      // The ids start in ascending order and the sort is stable, so equal logits stay ordered by
      // index. The comparison below checks this order as well as the set.
      std::stable_sort(want.begin(), want.end(),
                       [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; });
      want.resize(std::min(c.k, c.vocabulary));
      EXPECT_EQ(top_k_candidates(logits, c.k), want);
    }
  }
}

TEST(SamplerTest, TopKLargerThanTheVocabularyKeepsEverything) {
  TokenSampler s(9, SamplingMode::top_k(1000, 1.0));
  std::map<uint32_t, int> seen;
  // The rarest id is 2, with a probability of about 0.021, so 4000 draws should show it about 84
  // times.
  for (uint32_t t : draws(s, kLogits, 4000)) seen[t]++;
  EXPECT_EQ(seen.size(), kLogits.size());
}

TEST(SamplerTest, RefusesNonFiniteOrEmptyLogits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negative infinity is refused too, so a caller cannot use it to rule out an id.
  const std::vector<std::vector<float>> bad = {
      {}, {1.0f, nan, 0.0f}, {inf, 0.0f}, {-inf, 0.0f}, {nan, nan}};
  for (const auto& mode :
       {SamplingMode::greedy(), SamplingMode::top_k(2, 1.0), SamplingMode::gumbel_softmax(1.0)}) {
    for (const auto& logits : bad) {
      TokenSampler s(1, mode);
      EXPECT_THROW(s.sample(std::span<const float>(logits)), Error) << mode.describe();
    }
  }
}

TEST(SamplerTest, RefusesInvalidModes) {
  // The factories must accept these values without throwing, since refusal is expected from the
  // TokenSampler constructor. NaN compares false with everything, so a plain t <= 0 test would let
  // it through.
  const SamplingMode bad[] = {
      SamplingMode::with_temperature(0.0),
      SamplingMode::with_temperature(-1.0),
      SamplingMode::with_temperature(std::numeric_limits<double>::infinity()),
      SamplingMode::top_k(0, 1.0),
      SamplingMode::top_p(0.0, 1.0),
      SamplingMode::top_p(1.5, 1.0),
      SamplingMode::gumbel_softmax(std::numeric_limits<double>::quiet_NaN()),
  };
  for (const auto& mode : bad) EXPECT_THROW(TokenSampler(1, mode), Error) << mode.describe();
}

TEST(SamplerTest, TensorLogitsOfAnyFloatTypeMatchTheHostDraw) {
  const at::Tensor t = at::tensor(std::vector<float>(kLogits));
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kDouble}) {
    // Both samplers start from one seed and are called equally often, so each compared pair of
    // draws uses the same generator position. The strided tensor is one column of a 6 x 2 stack,
    // so its logits lie two elements apart in memory.
    TokenSampler a(77, SamplingMode::top_k(3, 1.0)), b(77, SamplingMode::top_k(3, 1.0));
    // bf16 rounds these logits exactly (they are small multiples of 0.5).
    const at::Tensor strided = at::stack({t, t}, 1).to(dtype).select(1, 0);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(a.sample(t.to(dtype)), b.sample(std::span<const float>(kLogits)));
      EXPECT_EQ(a.sample(strided), b.sample(std::span<const float>(kLogits)));
    }
  }
  TokenSampler s(1, SamplingMode::greedy());
  // The shape has six elements, as many as kLogits, but two dimensions are refused rather than
  // flattened.
  EXPECT_THROW(s.sample(at::zeros({2, 3})), Error);
}

}  // namespace
}  // namespace zorvi
