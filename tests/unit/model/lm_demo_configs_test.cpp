// The demo model configurations that tools/make-demo-models writes build and take a step.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "model/lm.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

TEST(LmDemoConfigsTest, EachDemoModelBuildsAndSteps) {
  struct Case {
    const char* name;
    LmConfig cfg;
    // Empty for models that have no audio slices to sample; the sampling part below is then
    // skipped.
    std::optional<size_t> slices;
    size_t extra_heads;
  };
  const Case cases[] = {
      {"conversation", testing::demo_conversation_config(128), 8, 0},
      {"tts", testing::demo_tts_config(128), 8, 0},
      {"stt", testing::demo_stt_config(128, true), std::nullopt, 4},
      {"stt without extras", testing::demo_stt_config(128, false), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    testing::TempWeights weights(testing::lm_tensor_list(c.cfg));
    MultistreamLm lm(c.cfg, weights.open(at::kBFloat16));
    EXPECT_EQ(lm.num_slices(), c.slices) << c.name;
    EXPECT_EQ(lm.num_extra_heads(), c.extra_heads) << c.name;
    EXPECT_LE(c.cfg.text_in_vocab_size, 128u) << "text vocabularies fit the tokenizer";
    // One {1, 1} tensor per codebook. Id 2048 is the first one past the codes that sampling may
    // return, as the final check requires codes below 2048.
    std::vector<std::optional<at::Tensor>> audio(c.cfg.audio_codebooks,
                                                 at::full({1, 1}, 2048, at::kLong));
    const at::Tensor text = at::full({1, 1}, 127, at::kLong);
    // A cross-attention model also needs a source to attend to: here 10 zero positions of width
    // 128, in the bf16 type the weights were opened with.
    const LmOutput out = c.cfg.transformer.cross_attention
                             ? lm.forward_cross(text, audio, at::zeros({1, 10, 128}, at::kBFloat16),
                                                nullptr, nullptr)
                             : lm.forward(text, audio, nullptr, nullptr);
    // The text output has 127 entries, ids 0 to 126, so the input id 127 used above is accepted as
    // input but can never be predicted.
    EXPECT_EQ(out.logits.size(-1), 127) << c.name;
    if (c.slices) {
      TokenSampler s(1, SamplingMode::top_k(250, 0.8));
      const auto codes = lm.sample_audio(out.hidden, 5, {}, s);
      ASSERT_TRUE(codes) << c.name;
      for (uint32_t code : *codes) EXPECT_LT(code, 2048u) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvi
