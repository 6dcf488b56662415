#include "model/lm_generate_multistream.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/unit/model/lm_fake_model.h"

namespace zorvi {
namespace {

using testing::FakeLm;

constexpr uint32_t kPad = 99;

LmGenerationConfig gen_config(uint64_t g, uint64_t in, uint64_t acoustic_delay) {
  LmGenerationConfig cfg;
  cfg.generated_audio_codebooks = g;
  cfg.input_audio_codebooks = in;
  cfg.audio_vocab_size = 100;
  cfg.acoustic_delay = acoustic_delay;
  return cfg;
}

struct Fixture {
  FakeLm* lm;
  MultistreamState state;
};

Fixture make_state(uint64_t g, uint64_t in, uint64_t a, size_t max_steps = 32,
                   std::optional<size_t> slices = std::nullopt) {
  FakeLm::Script script;
  script.slices = slices ? slices : std::optional<size_t>(g);
  script.audio_inputs = g + in;
  auto lm = std::make_unique<FakeLm>(script);
  FakeLm* raw = lm.get();
  return {raw, MultistreamState(std::move(lm), max_steps, TokenSampler(1, SamplingMode::greedy()),
                                TokenSampler(1, SamplingMode::greedy()), gen_config(g, in, a))};
}

std::vector<int64_t> audio_inputs(const testing::FakeCall& call) {
  std::vector<int64_t> out;
  for (const auto& a : call.audio) out.push_back(a.value().at(0));
  return out;
}

// A = 2, G = 2, I = 2. The fake samples 10 (s + 1) + k at step s; the user sends 60 + s and
// 70 + s. Column order: the model's two codebooks, then the user's two.
TEST(MultistreamTest, DelayTableLastWriteWins) {
  auto f = make_state(2, 2, 2);
  struct Row {
    std::vector<int64_t> inputs;
    std::optional<std::vector<uint32_t>> completed;
    bool forcing;
  };
  const Row table[] = {
      /* s=0 */ {{kPad, kPad, kPad, kPad}, std::nullopt, true},
      /* s=1 */ {{10, kPad, 60, kPad}, std::nullopt, true},
      /* s=2 */ {{20, kPad, 61, kPad}, std::vector<uint32_t>{10, 31, 60, 70}, false},
      /* s=3 */ {{30, 31, 62, 70}, std::vector<uint32_t>{20, 41, 61, 71}, false},
      /* s=4 */ {{40, 41, 63, 71}, std::vector<uint32_t>{30, 51, 62, 72}, false},
  };
  for (uint32_t s = 0; s < std::size(table); ++s) {
    EXPECT_EQ(f.state.step(1, {60 + s, 70 + s}, nullptr), 7u);  // the fake's greedy text token
    EXPECT_EQ(audio_inputs(f.lm->calls.at(s)), table[s].inputs) << "step " << s;
    EXPECT_EQ(f.state.completed_audio_tokens(), table[s].completed) << "step " << s;
    EXPECT_EQ(f.lm->samples.at(s).forcing.size(), table[s].forcing ? 16u : 0u) << "step " << s;
    EXPECT_EQ(f.lm->samples.at(s).text_token, 7u);
  }
  // Steps 0 to 2 all wrote cell (0, 1); the last of them stayed.
  EXPECT_EQ(f.state.audio_tokens().at(0, 1), 31u);
  const auto& forcing = f.lm->samples[0].forcing;
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(forcing[i], (i == 0 || i == 8) ? std::nullopt : std::optional<uint32_t>(kPad)) << i;
  }
  EXPECT_EQ(f.lm->calls[0].text, std::vector<int64_t>{1});
  EXPECT_FALSE(f.lm->calls[0].cross);
}

TEST(MultistreamTest, MissingUserCodeFailsWhenItsColumnIsRead) {
  // Eight and eight, as the conversation models are: a frame with 7 user codes at step r leaves
  // column 15 unwritten, which step r + 3 reads.
  auto f = make_state(8, 8, 2);
  const std::vector<uint32_t> full(8, 5), short_frame(7, 5);
  for (int s = 0; s < 4; ++s) f.state.step(1, full, nullptr);
  f.state.step(1, short_frame, nullptr);  // r = 4
  f.state.step(1, full, nullptr);
  f.state.step(1, full, nullptr);
  try {
    f.state.step(1, full, nullptr);
    FAIL() << "step r + 3 read an unwritten cell";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "internal error, ungenerated 7 15");
  }
  EXPECT_EQ(f.state.step_idx(), 7u);
  EXPECT_EQ(f.state.audio_tokens().at(7, 8), 5u);  // that step's user codes are in the grid
}

TEST(MultistreamTest, RefusesBadInputWithoutTouchingTheGrid) {
  struct Case {
    uint32_t text;
    std::vector<uint32_t> audio;
  };
  const Case cases[] = {
      {1, {1, 2, 3}},  // more codes than input codebooks
      {1, {1, 100}},   // a code past the audio vocabulary
      {50, {1, 2}},    // a text token past the text vocabulary
  };
  for (const auto& c : cases) {
    auto f = make_state(2, 2, 2);
    EXPECT_THROW(f.state.step(c.text, c.audio, nullptr), Error);
    EXPECT_TRUE(f.lm->calls.empty());
    EXPECT_EQ(f.state.audio_tokens().at(0, 2), UNGENERATED);
    EXPECT_EQ(f.state.step_idx(), 0u);
  }
}

TEST(MultistreamTest, ModelWithoutDepthTransformerNeverCompletesARow) {
  FakeLm::Script script;
  script.slices = std::nullopt;
  script.audio_inputs = 4;
  auto lm = std::make_unique<FakeLm>(script);
  MultistreamState state(std::move(lm), 32, TokenSampler(1, SamplingMode::greedy()),
                         TokenSampler(1, SamplingMode::greedy()), gen_config(2, 2, 2));
  for (int s = 0; s < 6; ++s) {
    state.step(1, {5, 5}, nullptr);
    EXPECT_FALSE(state.completed_audio_tokens());
  }
  EXPECT_EQ(state.audio_tokens().at(3, 0), kPad);
}

TEST(MultistreamTest, MaxStepIdxReached) {
  auto f = make_state(2, 2, 2, 10);
  for (int s = 0; s <= 10; ++s) EXPECT_NO_THROW(f.state.step(1, {5, 5}, nullptr)) << s;
  for (int again = 0; again < 2; ++again) {
    try {
      f.state.step(1, {5, 5}, nullptr);
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "max step-idx reached");
    }
  }
  EXPECT_EQ(f.state.step_idx(), 12u);
  EXPECT_EQ(f.lm->calls.size(), 12u);
}

}  // namespace
}  // namespace zorvi
