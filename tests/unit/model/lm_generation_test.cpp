// The generation states on a real (small, random-weight) language model.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "model/lm.h"
#include "model/lm_generate_multistream.h"
#include "model/tts_streaming.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::TempWeights;

// What one run produced, in step order: a text token per step, and the audio rows that were
// complete. The defaulted comparison makes two runs equal only when all tokens and the number of
// rows agree.
struct GenerationRun {
  std::vector<uint32_t> text;
  std::vector<std::vector<uint32_t>> rows;
  bool operator==(const GenerationRun&) const = default;
};

// Steps a private copy of `pristine`, so repeated calls start from the same unstepped model and
// differ only by the seed, which both samplers share.
GenerationRun conversation(const MultistreamLm& pristine, uint64_t seed) {
  LmGenerationConfig gen;
  gen.generated_audio_codebooks = 2;
  gen.input_audio_codebooks = 2;
  gen.audio_vocab_size = 21;
  gen.acoustic_delay = 2;
  gen.text_start_token = 32;
  MultistreamState state(std::make_unique<MultistreamLm>(pristine), 64,
                         TokenSampler(seed, SamplingMode::top_k(8, 0.8)),
                         TokenSampler(seed, SamplingMode::top_k(5, 0.8)), gen);
  GenerationRun run;
  uint32_t prev = gen.text_start_token;
  for (uint32_t s = 0; s < 12; ++s) {
    // The returned text token is fed back as the next input. The user codes stay within 0 to 18,
    // inside the vocabulary of 21: step 7 sends 7 and 2.
    prev = state.step(prev, {s % 19, (3 * s) % 19}, nullptr);
    run.text.push_back(prev);
    if (auto row = state.completed_audio_tokens()) run.rows.push_back(*row);
  }
  return run;
}

TEST(LmGenerationTest, ConversationIsReproducibleUnderOneSeed) {
  testing::SmallLmOptions options{.depformer_slices = 2};
  const LmConfig cfg = testing::small_lm_config(options);
  TempWeights weights(testing::lm_tensor_list(cfg));
  const MultistreamLm pristine(cfg, weights.open());
  const GenerationRun a = conversation(pristine, 299792458);
  EXPECT_EQ(a.rows.size(), 10u);  // rows 0 .. 9 complete after steps 2 .. 11
  for (const auto& row : a.rows) {
    ASSERT_EQ(row.size(), 4u);
    // The row holds two generated codes, then two user codes. Padding is the last id of the
    // vocabulary, here 20, so this bound also shows that no padding got into a completed row.
    for (uint32_t t : row) EXPECT_LT(t, 20u);
  }
  EXPECT_EQ(conversation(pristine, 299792458), a);
}

// Forces the text tokens 7, 8, 9 in the first three steps and lets the state choose from step 3
// on, feeding each result back. As above, the model is copied so that runs stay comparable.
GenerationRun synthesis(const MultistreamLm& pristine, const at::Tensor& source,
                        std::optional<double> alpha, uint64_t seed) {
  TtsGenerationConfig gen;
  gen.acoustic_delay = 2;
  gen.text_audio_delay_in_tokens = 1;
  gen.text_pad_token = 3;
  gen.text_eop_token = 0;
  gen.max_consecutive_pads = 4;
  TtsStreamingState state(std::make_unique<MultistreamLm>(pristine), source, 64,
                          TokenSampler(seed, SamplingMode::top_k(8, 0.8)),
                          TokenSampler(seed, SamplingMode::top_k(5, 0.8)), alpha, gen);
  GenerationRun run;
  uint32_t prev = 32;
  const std::vector<uint32_t> word = {7, 8, 9};
  for (size_t s = 0; s < 12; ++s) {
    const TtsTextChoice choice =
        s < word.size() ? TtsTextChoice::given(word[s]) : TtsTextChoice::sample();
    prev = state.step(prev, choice, nullptr);
    run.text.push_back(prev);
    if (auto row = state.completed_audio_tokens()) run.rows.push_back(*row);
  }
  return run;
}

TEST(LmGenerationTest, TextToSpeechIsReproducibleWithAndWithoutGuidance) {
  testing::SmallLmOptions options{.cross_attention = true};
  const LmConfig cfg = testing::small_lm_config(options);
  TempWeights weights(testing::lm_tensor_list(cfg));
  const MultistreamLm pristine(cfg, weights.open());
  // A local seeded generator fixes the sources without touching the global random state.
  at::Generator gen = at::detail::createCPUGenerator(5);
  const at::Tensor voice = at::randn({1, 10, 8}, gen);
  // The guided run takes a source of two batch rows: the voice in row 0, unrelated noise in row 1.
  const at::Tensor pair = at::cat({voice, at::randn({1, 10, 8}, gen)}, 0);
  for (const auto& [source, alpha] :
       {std::pair{voice, std::optional<double>()}, std::pair{pair, std::optional<double>(1.5)}}) {
    const GenerationRun a = synthesis(pristine, source, alpha, 42);
    EXPECT_EQ(a.rows.size(), 9u);  // rows 1 .. 9 complete after steps 3 .. 11
    // 0 and 3 are the `text_eop_token` and `text_pad_token` of `synthesis`, the others its forced
    // word. The step at which a token appears is not checked.
    for (uint32_t t : a.text) EXPECT_TRUE(t == 0 || t == 3 || t == 7 || t == 8 || t == 9) << t;
    EXPECT_EQ(synthesis(pristine, source, alpha, 42), a);
  }
}

}  // namespace
}  // namespace zorvi
