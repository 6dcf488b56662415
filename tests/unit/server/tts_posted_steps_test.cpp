#include "server/tts/posted_steps.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/unit/model/lm_fake_model.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

constexpr std::uint32_t kEop = 0;
constexpr std::uint32_t kTextPad = 3;
constexpr std::uint32_t kStart = 2;
constexpr std::uint32_t kSampledNotPad = 7;  // any sampled token but the pad means a boundary

TtsGenerationConfig generation() {
  TtsGenerationConfig g;
  g.acoustic_delay = 1;
  g.text_audio_delay_in_tokens = 1;
  g.text_pad_token = kTextPad;
  g.text_eop_token = kEop;
  g.text_start_token = kStart;
  g.max_consecutive_pads = 8;
  return g;
}

// Sample steps give a boundary at the listed model calls and a pad otherwise.
TtsStreamingState state_with_boundaries(std::set<std::size_t> eop_calls, std::size_t max_steps) {
  zorvi::testing::FakeLm::Script script;
  script.logits = [eop_calls](std::size_t call, std::int64_t) {
    std::vector<float> v(50, 0.0f);
    v[eop_calls.count(call) ? kSampledNotPad : kTextPad] = 1.0f;
    return v;
  };
  // Codes below the audio pad (99), so every row completes.
  script.audio = [](std::size_t n) {
    return std::vector<std::uint32_t>{static_cast<std::uint32_t>(n % 90) + 1,
                                      static_cast<std::uint32_t>(n % 90) + 2,
                                      static_cast<std::uint32_t>(n % 90) + 3};
  };
  return TtsStreamingState(std::make_unique<zorvi::testing::FakeLm>(std::move(script)),
                           std::nullopt, max_steps, TokenSampler(1, SamplingMode::greedy()),
                           TokenSampler(1, SamplingMode::greedy()), std::nullopt, generation());
}

struct PostedRun {
  PostedSteps steps;
  TtsLog log;
};

PostedRun run(const std::vector<PostedWord>& words, std::set<std::size_t> eop_calls,
              std::uint64_t limit) {
  TtsStreamingState state = state_with_boundaries(std::move(eop_calls), 64);
  auto [tx, rx] = blocking_channel<TtsLogItem>();
  PostedRun r;
  r.steps = run_posted_steps(state, words, server::testing::tiny_tokenizer(), limit, nullptr, tx);
  { auto done = std::move(tx); }
  r.log = collect_tts_log(std::move(rx));
  return r;
}

std::vector<std::uint32_t> text_tokens(const TtsLog& log) {
  std::vector<std::uint32_t> out;
  for (const auto& s : log.steps) out.push_back(s.text_token);
  return out;
}

const PostedWord kLeadIn{{}, true};

TEST(TtsPostedSteps, WordsAreFedClosedAndTimedThenPadsEndTheRun) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  const Tokenizer& tok = server::testing::tiny_tokenizer();
  // Step 0 closes the lead-in, 1-2 feed {5, 6}, 3 samples a pad, 4 closes; 5 feeds {8}, 6 closes;
  // then D + 5 = 6 Pad steps.
  const PostedRun r = run({kLeadIn, {{5, 6}, false}, {{8}, false}}, {0, 4, 6}, 64);
  EXPECT_EQ(text_tokens(r.log),
            (std::vector<std::uint32_t>{kEop, 5, 6, kTextPad, kEop, 8, kEop, kTextPad, kTextPad,
                                        kTextPad, kTextPad, kTextPad, kTextPad}));
  EXPECT_EQ(r.steps.steps, 13u);
  ASSERT_EQ(r.steps.transcript.size(), 3u);
  EXPECT_EQ(r.steps.transcript[0].text, "");
  EXPECT_EQ(r.steps.transcript[0].start_s, 0.0);
  EXPECT_EQ(r.steps.transcript[0].stop_s, 0.0);
  EXPECT_EQ(r.steps.transcript[1].text, tok.decode({5, 6}));
  EXPECT_EQ(r.steps.transcript[1].start_s, 0.0);
  EXPECT_EQ(r.steps.transcript[1].stop_s, 4 / 12.5);
  EXPECT_EQ(r.steps.transcript[2].text, tok.decode({8}));
  EXPECT_EQ(r.steps.transcript[2].start_s, 4 / 12.5);
  EXPECT_EQ(r.steps.transcript[2].stop_s, 6 / 12.5);

  // Kept frames are exactly the logged codes of the steps from D on that completed a row; the
  // other steps log zeros, one per generated codebook.
  std::vector<std::vector<std::uint32_t>> logged_rows;
  for (std::size_t k = 0; k < r.log.steps.size(); ++k) {
    const auto& codes = r.log.steps[k].audio_codes;
    ASSERT_EQ(codes.size(), 3u);
    const bool zeros = codes == std::vector<std::uint32_t>(3, 0);
    if (k >= 1 && !zeros) logged_rows.push_back(codes);
  }
  EXPECT_EQ(r.steps.kept_frames, logged_rows);
  EXPECT_EQ(r.steps.kept_frames.size(), 11u);
}

TEST(TtsPostedSteps, StepLimitAndUndecodableWords) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  // The limit ends the run inside the text: only the words closed so far are in the transcript.
  const PostedRun cut = run({kLeadIn, {{5, 6}, false}}, {0, 4}, 3);
  EXPECT_EQ(cut.steps.steps, 3u);
  EXPECT_EQ(cut.log.steps.size(), 3u);
  ASSERT_EQ(cut.steps.transcript.size(), 1u);
  EXPECT_EQ(cut.steps.transcript[0].text, "");

  // A limit of D or less keeps no frame.
  EXPECT_TRUE(run({kLeadIn}, {0}, 1).steps.kept_frames.empty());

  // Id 45 is beyond the tokenizer's vocabulary: the word is closed but not transcribed.
  const PostedRun odd = run({kLeadIn, {{45}, false}}, {0, 2}, 64);
  ASSERT_EQ(odd.steps.transcript.size(), 1u);
  EXPECT_EQ(odd.steps.transcript[0].text, "");
  EXPECT_EQ(text_tokens(odd.log).at(1), 45u);
}

TEST(TtsPostedSteps, ClosedLogChannelDoesNotStopTheRun) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TtsStreamingState state = state_with_boundaries({0}, 64);
  auto [tx, rx] = blocking_channel<TtsLogItem>();
  { auto gone = std::move(rx); }
  const PostedSteps steps =
      run_posted_steps(state, {kLeadIn}, server::testing::tiny_tokenizer(), 64, nullptr, tx);
  EXPECT_EQ(steps.steps, 7u);  // the lead-in's boundary, then D + 5 pads
}

}  // namespace
}  // namespace zorvi::server
