/*
 * Checks how speaker samples become the source for cross-attention: one stretch of positions per
 * speaker slot, learnt padding for slots without a sample, and sinusoidal positions over the whole
 * length. The fixture writes a small codec and the conditioner's tensors into one store and builds
 * both from it. Tests rebuild the expected source from the raw padding vector and compare it with
 * `encode` or `empty_source`. The rest covers bad samples and a tensor that is not in the file.
 */
#include "model/speaker_conditioner.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "model/testing/codec_weights.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::TempWeights;

constexpr int64_t kDim = 8;

// The weights are built from `codec_cfg`, so that member has to stay declared before `weights`:
// members are initialised in the order of declaration.
struct SpeakerFixture {
  SpeakerFixture() : codec_cfg(testing::tiny_yeno_config(4)), weights(tensors(codec_cfg)) {}
  static testing::WeightList tensors(const YenoConfig& cfg) {
    testing::WeightList list;
    testing::add_codec_tensors(list, cfg);
    testing::add_speaker_conditioner_tensors(list, kDim, cfg.seanet.dimension);
    return list;
  }
  SpeakerWavsConditioner make(int64_t n_speakers, at::ScalarType dtype = at::kFloat) const {
    const ModelWeights vb = weights.open();
    return SpeakerWavsConditioner(Yeno::create(codec_cfg, vb), kDim, n_speakers, dtype, vb);
  }
  at::Tensor padding() const {
    return weights.open().get({1, 1, kDim},
                              "condition_provider.conditioners.speaker_wavs.learnt_padding");
  }
  YenoConfig codec_cfg;
  TempWeights weights;
};

// The same seed gives the same waveform, so runs can be repeated and different seeds stand for
// different speakers.
at::Tensor sample(uint64_t seed, int64_t n = 480) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return at::randn({1, 1, n}, gen) * 0.3;
}

TEST(SpeakerConditionerTest, SinusoidalPositionsOnZeros) {
  const at::Tensor out = add_sinusoidal_positions(at::zeros({1, 3, 4}));
  for (int t = 0; t < 3; ++t) {
    // Width 4 has two frequencies, 1 and 1 / 10000, with both cosines placed before both sines.
    const std::vector<double> expected = {std::cos(t), std::cos(t / 10000.0), std::sin(t),
                                          std::sin(t / 10000.0)};
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(out[0][t][c].item<double>(), expected[c], 1e-6) << t << c;
  }
  const at::Tensor bf = add_sinusoidal_positions(at::zeros({2, 3, 4}, at::kBFloat16));
  EXPECT_EQ(bf.scalar_type(), at::kBFloat16);
  EXPECT_THROW(add_sinusoidal_positions(at::zeros({3, 4})), Error);
}

TEST(SpeakerConditionerTest, MissingSpeakersArePaddingPlusPositions) {
  SpeakerFixture f;
  const auto cond = f.make(5);
  const at::Tensor src = cond.encode({sample(1), sample(2)});
  ASSERT_EQ(src.dim(), 3);
  // The five speaker slots have equal length and lie one after the other in time.
  const int64_t t = src.size(1) / 5;
  ASSERT_EQ(src.sizes(), (std::vector<int64_t>{1, 5 * t, kDim}));
  // Positions run on across the slots instead of starting again for each speaker, so the padding
  // is expanded to the full length before they are added, and only then cut.
  const at::Tensor expected =
      add_sinusoidal_positions(f.padding().expand({1, 5 * t, kDim}).contiguous());
  EXPECT_TRUE(
      at::allclose(src.narrow(1, 2 * t, 3 * t), expected.narrow(1, 2 * t, 3 * t), 1e-5, 1e-6));
  // Shows that slot 0 holds an encoded sample; otherwise an output made of padding alone would
  // pass the check above.
  EXPECT_FALSE(at::allclose(src.narrow(1, 0, t), expected.narrow(1, 0, t), 1e-3, 1e-3));
}

TEST(SpeakerConditionerTest, OnlyTheFirstSpeakersCountAndScaleDoesNot) {
  SpeakerFixture f;
  const auto cond = f.make(2);
  const at::Tensor a = sample(1), b = sample(2), c = sample(3);
  const at::Tensor two = cond.encode({a, b});
  // With two slots the third sample is dropped, not mixed in.
  EXPECT_TRUE(at::allclose(cond.encode({a, b, c}), two, 1e-6, 1e-6));
  // Each sample's loudness is evened out before encoding, so factors of 7 and 0.01 make no
  // difference.
  EXPECT_TRUE(at::allclose(cond.encode({a * 7.0, b * 0.01}), two, 1e-4, 1e-4));
}

TEST(SpeakerConditionerTest, EmptySourceKeeps125PositionsPerSpeaker) {
  SpeakerFixture f;
  const auto cond = f.make(5, at::kBFloat16);
  const at::Tensor src = cond.empty_source();
  // 5 speakers * 125 positions = 625, with no sample to take the length from.
  EXPECT_EQ(src.sizes(), (std::vector<int64_t>{1, 625, kDim}));
  EXPECT_EQ(src.scalar_type(), at::kBFloat16);
  const at::Tensor expected =
      add_sinusoidal_positions(f.padding().expand({1, 625, kDim}).contiguous());
  EXPECT_TRUE(at::allclose(src.to(at::kFloat), expected, 1e-2, 1e-2));
}

TEST(SpeakerConditionerTest, RefusesEmptyListAndSilentOrBrokenSamples) {
  SpeakerFixture f;
  const auto cond = f.make(2);
  try {
    cond.encode({});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "empty speakers in encode");
  }
  at::Tensor broken = sample(1);
  broken[0][0][5] = std::nanf("");
  // All zeros, a constant 0.2 that is not zero but has no variation, and a single NaN among good
  // values. Each comes second, after a good sample, so checking only the first entry would not be
  // enough.
  for (const at::Tensor& bad : {at::zeros({1, 1, 480}), at::full({1, 1, 480}, 0.2), broken}) {
    EXPECT_THROW(cond.encode({sample(2), bad}), Error);
  }
}

TEST(SpeakerConditionerTest, MissingWeightFailsNamingIt) {
  SpeakerFixture f;
  auto list = SpeakerFixture::tensors(f.codec_cfg);
  // Removed before the file is written. The codec's own tensors are complete, so the error has to
  // come from the conditioner.
  list.remove("condition_provider.conditioners.speaker_wavs.output_proj.weight");
  TempWeights w(list);
  const ModelWeights vb = w.open();
  try {
    SpeakerWavsConditioner(Yeno::create(f.codec_cfg, vb), kDim, 2, at::kFloat, vb);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("speaker_wavs.output_proj.weight"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zorvi
