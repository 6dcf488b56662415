#include "model/tts_streaming.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "tests/unit/model/lm_fake_model.h"

namespace zorvi {
namespace {

using testing::FakeLm;

constexpr uint32_t kPad = 99;  // audio pad: the fake's audio vocabulary (100) minus 1
constexpr int64_t kNone = -1;  // the codebook adds nothing to the input

TtsGenerationConfig tts_config(uint64_t acoustic_delay, uint64_t text_delay) {
  TtsGenerationConfig cfg;
  cfg.acoustic_delay = acoustic_delay;
  cfg.text_audio_delay_in_tokens = text_delay;
  cfg.text_pad_token = 3;
  cfg.text_eop_token = 0;
  cfg.max_consecutive_pads = 8;
  return cfg;
}

struct Fixture {
  FakeLm* lm;
  TtsStreamingState state;
};

Fixture make_state(FakeLm::Script script, TtsGenerationConfig cfg, size_t max_steps = 32,
                   std::optional<double> cfg_alpha = std::nullopt) {
  auto lm = std::make_unique<FakeLm>(std::move(script));
  FakeLm* raw = lm.get();
  const int64_t batch = cfg_alpha ? 2 : 1;
  return {raw, TtsStreamingState(std::move(lm), at::zeros({batch, 5, 4}), max_steps,
                                 TokenSampler(1, SamplingMode::greedy()),
                                 TokenSampler(1, SamplingMode::greedy()), cfg_alpha, cfg)};
}

std::vector<int64_t> audio_inputs(const testing::FakeCall& call) {
  std::vector<int64_t> out;
  for (const auto& a : call.audio) out.push_back(a ? a->at(0) : kNone);
  return out;
}

// A = 2, D = 1, K = 3. The fake samples 10 s + k at step s (sampling starts at step D).
TEST(TtsStreamingTest, DelayTableFirstWriteWins) {
  auto f = make_state({}, tts_config(2, 1));
  struct Row {
    std::vector<int64_t> inputs;                     // audio inputs of step s
    std::optional<std::vector<uint32_t>> completed;  // right after step s
    AcousticDelayForcing forcing;                    // handed to the depth transformer
  };
  const AcousticDelayForcing delayed = {std::nullopt, kPad, kPad};
  const Row table[] = {
      /* s=0 */ {{kPad, kPad, kPad}, std::nullopt, {}},
      /* s=1 */ {{kNone, kPad, kPad}, std::nullopt, delayed},
      /* s=2 */ {{10, kPad, kPad}, std::nullopt, {}},
      /* s=3 */ {{20, kNone, kNone}, std::vector<uint32_t>{10, 31, 32}, {}},
      /* s=4 */ {{30, 31, 32}, std::vector<uint32_t>{20, 41, 42}, {}},
      /* s=5 */ {{40, 41, 42}, std::vector<uint32_t>{30, 51, 52}, {}},
  };
  for (size_t s = 0; s < std::size(table); ++s) {
    f.state.step(5, TtsTextChoice::given(5), nullptr);
    EXPECT_EQ(audio_inputs(f.lm->calls.at(s)), table[s].inputs) << "step " << s;
    EXPECT_EQ(f.state.completed_audio_tokens(), table[s].completed) << "step " << s;
    if (s >= 1) {
      EXPECT_EQ(f.lm->samples.at(s - 1).forcing, table[s].forcing) << "step " << s;
    }
  }
  EXPECT_EQ(f.lm->samples.size(), 5u);  // no sampling at step 0 (s < D)
  // Row 0 took pads from step 0 and kept them: the later writes of steps 1 and 2 did not land.
  EXPECT_EQ(f.state.audio_tokens().row(0), (std::vector<uint32_t>{kPad, kPad, kPad}));
  EXPECT_TRUE(f.lm->calls[0].cross);
}

// The worked example: A = 2, D = 3, K = 3.
TEST(TtsStreamingTest, NoAudioBeforeTheTextDelayAndFirstCompleteRowIsD) {
  auto f = make_state({}, tts_config(2, 3));
  for (int s = 0; s < 6; ++s) {
    f.state.step(5, TtsTextChoice::given(5), nullptr);
    if (s == 2) {
      const auto& g = f.state.audio_tokens();
      for (size_t r = 0; r < 3; ++r) EXPECT_EQ(g.at(r, 0), kPad);
      EXPECT_EQ(g.at(0, 1), kPad);
      EXPECT_EQ(g.at(0, 2), kPad);
    }
    if (s == 3) {
      const auto& g = f.state.audio_tokens();
      EXPECT_EQ(g.at(3, 0), 10u);
      EXPECT_EQ(g.at(1, 1), 11u);
      EXPECT_EQ(g.at(1, 2), 12u);
    }
    if (s < 5) {
      EXPECT_FALSE(f.state.completed_audio_tokens()) << "step " << s;
    } else {
      EXPECT_EQ(f.state.completed_audio_tokens(), (std::vector<uint32_t>{10, 31, 32}));
    }
  }
}

TEST(TtsStreamingTest, TextChoiceAndConsecutivePads) {
  // The fake's greedy draw: text_argmax. A drawn pad stays a pad, anything else becomes eop.
  struct Case {
    uint32_t drawn;
    size_t pads_before;
    TtsTextChoice choice;
    uint32_t expected;
    size_t pads_after;
  };
  const Case cases[] = {
      {3, 9, TtsTextChoice::sample(), 0, 0},   // more than max_consecutive_pads: eop, no draw
      {3, 8, TtsTextChoice::sample(), 3, 9},   // at the limit: draws (a pad)
      {17, 0, TtsTextChoice::sample(), 0, 0},  // any drawn non-pad token is eop
      {3, 0, TtsTextChoice::sample(), 3, 1},
      {17, 4, TtsTextChoice::given(3), 3, 5},  // a given pad counts
      {17, 4, TtsTextChoice::given(12), 12, 0},
      {17, 2, TtsTextChoice::pad(), 3, 3},
  };
  for (const auto& c : cases) {
    FakeLm::Script script;
    script.text_argmax = c.drawn;
    auto f = make_state(script, tts_config(2, 1));
    for (size_t i = 0; i < c.pads_before; ++i) f.state.step(3, TtsTextChoice::pad(), nullptr);
    ASSERT_EQ(f.state.consecutive_pads(), c.pads_before);
    EXPECT_EQ(f.state.step(3, c.choice, nullptr), c.expected) << c.pads_before;
    EXPECT_EQ(f.state.consecutive_pads(), c.pads_after) << c.pads_before;
    EXPECT_EQ(f.state.text_tokens()[c.pads_before], c.expected);
  }
}

TEST(TtsStreamingTest, GuidanceMixesTheTwoRowsAndNeedsBatchTwo) {
  FakeLm::Script script;
  script.logits_batch = 2;
  // Row 0 prefers token 1, row 1 token 2: alpha 3 gives 3 * row0 - 2 * row1, so token 1 wins
  // more strongly and token 2 goes negative.
  script.logits = [](size_t, int64_t row) {
    std::vector<float> v(50, 0.0f);
    v[row == 0 ? 1 : 2] = 1.0f;
    v[3] = 0.5f;
    return v;
  };
  auto f = make_state(script, tts_config(2, 0), 32, 3.0);
  EXPECT_EQ(f.state.step(5, TtsTextChoice::sample(), nullptr), 0u);  // drew 1: eop
  EXPECT_EQ(f.lm->calls[0].text, (std::vector<int64_t>{5, 5}));      // both rows fed the token
  ASSERT_EQ(f.lm->samples.size(), 1u);
  EXPECT_EQ(f.lm->samples[0].alpha, 3.0);

  FakeLm::Script one_row;
  auto g = make_state(one_row, tts_config(2, 0), 32, 3.0);
  try {
    g.state.step(5, TtsTextChoice::given(5), nullptr);
    FAIL() << "a single-row output under guidance was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unexpected batch size 1");
  }
  EXPECT_EQ(g.state.step_idx(), 0u);
}

TEST(TtsStreamingTest, MaxStepIdxReachedAfterMaxStepsPlusDelay) {
  auto f = make_state({}, tts_config(2, 1), 10);
  for (int s = 0; s <= 10; ++s) EXPECT_NO_THROW(f.state.step(5, TtsTextChoice::given(5), nullptr));
  for (int again = 0; again < 2; ++again) {
    try {
      f.state.step(5, TtsTextChoice::given(5), nullptr);
      FAIL() << "step past the grid succeeded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "max step-idx reached");
    }
    EXPECT_EQ(f.state.step_idx(), 12u);
  }
  EXPECT_EQ(f.lm->calls.size(), 12u);  // the refused repeat never reached the model
}

TEST(TtsStreamingTest, ReplacePreviousTextToken) {
  auto f = make_state({}, tts_config(2, 1));
  try {
    f.state.replace_previous_text_token(3);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot overwrite first token");
  }
  f.state.step(5, TtsTextChoice::given(0), nullptr);
  f.state.step(5, TtsTextChoice::given(0), nullptr);
  try {
    f.state.replace_previous_text_token(UNGENERATED);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot overwrite with UNGENERATED");
  }
  f.state.replace_previous_text_token(3);
  EXPECT_EQ(f.state.text_tokens()[0], 0u);
  EXPECT_EQ(f.state.text_tokens()[1], 3u);
  EXPECT_EQ(f.state.consecutive_pads(), 0u);
}

TEST(TtsStreamingTest, ModelWithoutDepthTransformer) {
  FakeLm::Script script;
  script.slices = std::nullopt;
  auto f = make_state(script, tts_config(2, 1));
  EXPECT_EQ(f.state.generated_codebooks(), 0u);
  for (int s = 0; s < 3; ++s) {
    f.state.step(5, TtsTextChoice::given(5), nullptr);
    EXPECT_TRUE(f.lm->calls.back().audio.empty());
  }
  EXPECT_EQ(f.state.completed_audio_tokens(), std::vector<uint32_t>{});
}

TEST(TtsStreamingTest, RefusesOutOfRangeTextAndNonFiniteLogits) {
  auto f = make_state({}, tts_config(2, 1));
  EXPECT_THROW(f.state.step(50, TtsTextChoice::given(5), nullptr), Error);
  EXPECT_TRUE(f.lm->calls.empty());

  FakeLm::Script script;
  script.logits = [](size_t, int64_t) {
    std::vector<float> v(50, 0.0f);
    v[4] = std::numeric_limits<float>::quiet_NaN();
    return v;
  };
  auto g = make_state(script, tts_config(2, 1));
  EXPECT_THROW(g.state.step(5, TtsTextChoice::sample(), nullptr), Error);
  EXPECT_EQ(g.state.step_idx(), 0u);
  EXPECT_EQ(g.state.text_tokens()[0], UNGENERATED);
  // The logits are not needed for a given token, so the step goes on.
  EXPECT_EQ(g.state.step(5, TtsTextChoice::given(6), nullptr), 6u);
}

}  // namespace
}  // namespace zorvi
