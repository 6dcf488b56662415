// The benchmarks' shared timing helpers: percentiles by nearest rank, and the timed step loop on
// a tiny model, with and without the cross-attention source a text-to-speech model needs.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/lm_step_timing.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/testing/random_weights.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi {
namespace {

TEST(BenchTiming, PercentilesByNearestRank) {
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  const Case cases[] = {
      {ten, 0.0, 1},  {ten, 0.1, 1},  {ten, 0.5, 5},    {ten, 0.95, 10},
      {ten, 1.0, 10}, {ten, 2.0, 10}, {{42}, 0.95, 42}, {{}, 0.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::percentile(c.values, c.q), c.expected) << "q " << c.q;
  }
  EXPECT_EQ(bench::median(ten), 6);  // the upper middle, as the step benchmarks always took
  EXPECT_EQ(bench::median({}), 0);
}

class BenchStepTiming : public ::testing::TestWithParam<bool> {};

TEST_P(BenchStepTiming, TimesEveryStepWithTheCodec) {
  const bool cross = GetParam();
  c10::InferenceMode inference;
  testing::TempDir dir;
  testing::SmallLmOptions options;
  options.cross_attention = cross;
  options.conditioners = cross;
  LmConfig cfg = testing::small_lm_config(options);
  const YenoConfig codec_cfg = testing::tiny_yeno_config(4);
  cfg.audio_vocab_size = static_cast<uint64_t>(codec_cfg.codebook_bins) + 1;
  testing::WeightList list;
  testing::add_lm_tensors(list, cfg);
  testing::write_random_weights(dir.file("lm.safetensors"), list, 3);
  testing::write_random_codec(dir.file("codec.safetensors"), codec_cfg, 4);
  MultistreamLm lm(cfg, ModelWeights::open(dir.file("lm.safetensors"), at::kFloat, at::kCPU));
  Yeno codec =
      Yeno::create(codec_cfg, ModelWeights::open(dir.file("codec.safetensors"), at::kFloat, at::kCPU));

  std::optional<Condition> condition;
  bench::StepExtras extras;
  if (cross) {
    extras.cross_source = at::randn({1, 5, 8});
    condition = lm.condition_provider()->condition_str("control", "good");
    extras.condition = &*condition;
  }
  // Enough steps for the depth transformer's delayed codebooks to give whole frames.
  const bench::StepTimes times = bench::time_lm_steps(lm, &codec, extras, 2, 6);
  EXPECT_EQ(times.steps, 6);
  EXPECT_GT(times.lm_ms, 0);
  EXPECT_GT(times.codec_ms, 0);
  EXPECT_DOUBLE_EQ(times.total_ms(), times.lm_ms + times.codec_ms);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCrossAttention, BenchStepTiming, ::testing::Bool());

}  // namespace
}  // namespace zorvi
