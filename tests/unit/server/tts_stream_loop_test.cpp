/*
 * Runs the synthesis loop on one thread with a scripted model, a fake codec and channels filled in
 * advance. run() queues the words, lets process_loop work until it ends, then gathers the logged
 * steps and the encoded chunks. The script fixes the model calls at which a word boundary is
 * sampled, so the text tokens, the order of the chunks and the word times can be worked out by
 * hand. The tests compare these for a normal end, and the returned error and log records for
 * failures.
 */
#include "server/tts/stream_loop.h"

#include <gtest/gtest.h>

#include <set>

#include "server/logging/capture.h"
#include "server/tts/output_encoder.h"
#include "tests/unit/model/lm_fake_model.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEop = 0;
constexpr std::uint32_t kTextPad = 3;

// The sums used below come from here: audio starts at step acoustic_delay +
// text_audio_delay_in_tokens = 2, and the steps after the end of the text number extra_steps +
// text_audio_delay_in_tokens = 3.
TtsGenerationConfig generation() {
  TtsGenerationConfig g;
  g.acoustic_delay = 1;
  g.text_audio_delay_in_tokens = 1;
  g.extra_steps = 2;
  g.text_pad_token = kTextPad;
  g.text_eop_token = kEop;
  g.text_start_token = 2;
  g.max_consecutive_pads = 8;
  return g;
}

// Sample steps give a boundary at the listed model calls and a pad otherwise; audio codes stay
// below the audio pad so every row completes.
TtsStreamingState state_with_boundaries(std::set<std::size_t> eop_calls) {
  zorvi::testing::FakeLm::Script script;
  script.logits = [eop_calls](std::size_t call, std::int64_t) {
    std::vector<float> v(50, 0.0f);
    // Greedy sampling takes the single peak. Token 7 is neither the pad nor kEop, yet such a step
    // is logged as kEop; a pad sample is logged as the next id of the current word while there is
    // one left.
    v[eop_calls.count(call) ? 7 : kTextPad] = 1.0f;
    return v;
  };
  script.audio = [](std::size_t n) {
    // The codes change with n, which makes neighbouring frames differ, and stay within 1 to 92.
    const auto c = static_cast<std::uint32_t>(n % 90);
    return std::vector<std::uint32_t>{c + 1, c + 2, c + 3};
  };
  return TtsStreamingState(std::make_unique<zorvi::testing::FakeLm>(std::move(script)),
                           std::nullopt, 64, TokenSampler(1, SamplingMode::greedy()),
                           TokenSampler(1, SamplingMode::greedy()), std::nullopt, generation());
}

// A frame of 1920 samples that tells which codes made it.
std::optional<std::vector<float>> fake_decode(const std::vector<std::uint32_t>& codes) {
  return std::vector<float>(1920, static_cast<float>(codes.at(0)) / 100.0f);
}

// error is empty when the loop ended normally; chunks stays empty when the output was dropped.
struct StreamRun {
  std::optional<std::string> error;
  std::vector<Bytes> chunks;
  TtsLog log;
};

// The word sender is dropped before the loop starts, so the loop never waits for input: a list
// without TtsEndOfText makes it fail on a closed channel instead of hanging.
StreamRun run(std::vector<TtsWordItem> items, OutputFormat format,
              TtsFrameDecoder decode = fake_decode, bool drop_output = false) {
  auto [word_tx, word_rx] = blocking_channel<TtsWordItem>();
  for (auto& item : items) word_tx.send(std::move(item));
  { auto gone = std::move(word_tx); }
  auto [log_tx, log_rx] = blocking_channel<TtsLogItem>();
  auto [out_tx, out_rx] = unbounded_channel<Bytes>();
  // With the receiver gone before the first step, the loop's first send fails, as it does when a
  // client has left.
  if (drop_output) {
    auto gone = std::move(out_rx);
  }
  TtsStreamLoop loop{state_with_boundaries({0, 4, 6}),
                     std::move(word_rx),
                     std::move(log_tx),
                     std::move(decode),
                     std::move(out_tx),
                     server::testing::tiny_tokenizer(),
                     64,
                     std::nullopt,
                     format,
                     std::chrono::milliseconds(0)};
  StreamRun r;
  r.error = process_loop(std::move(loop));
  // The log and output are read only after the loop has returned, so the channels have to hold a
  // whole run without a reader, and try_recv finds every chunk already there.
  r.log = collect_tts_log(std::move(log_rx));
  if (!drop_output) {
    for (auto next = out_rx.try_recv(); next.has_value(); next = out_rx.try_recv()) {
      r.chunks.push_back(next.take());
    }
  }
  return r;
}

// Two words, one of two ids and one of a single id, then the end marker: three items in all.
std::vector<TtsWordItem> three_words() {
  return {TtsWordIds{{5, 6}}, TtsWordIds{{8}}, TtsEndOfText{}};
}

std::vector<std::uint32_t> text_tokens(const TtsLog& log) {
  std::vector<std::uint32_t> out;
  for (const auto& s : log.steps) out.push_back(s.text_token);
  return out;
}

TEST(TtsStreamLoop, WordsThenAudioInStepOrderAndTheEndBudget) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  const Tokenizer& tok = server::testing::tiny_tokenizer();
  const StreamRun r = run(three_words(), OutputFormat::PcmMessagePack);
  // ASSERT stops the test here, since the log of a failed run would be too short for the steps
  // read below.
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  // Boundaries at 0, 4 and 6; after the end of the text, extra_steps + D = 3 Pad steps.
  EXPECT_EQ(text_tokens(r.log), (std::vector<std::uint32_t>{kEop, 5, 6, kTextPad, kEop, 8, kEop,
                                                            kTextPad, kTextPad, kTextPad}));

  // Audio from step acoustic_delay + D = 2 on; each word goes out at the step that closes it,
  // before that step's audio. The empty lead-in word sends nothing.
  OutputEncoder enc(OutputFormat::PcmMessagePack);
  std::vector<Bytes> expected;
  auto audio_of_step = [&](std::size_t k) {
    // The expected audio is rebuilt from the logged codes, which ties each chunk to the step that
    // was logged for it.
    return enc.encode_pcm(*fake_decode(r.log.steps.at(k).audio_codes));
  };
  for (std::size_t k = 2; k < 10; ++k) {
    // One step lasts 1 / 12.5 s, or 80 ms. The first word runs from the boundary at step 0 to the
    // one at step 4, 0 to 0.32 s; the second ends at step 6, 0.48 s.
    if (k == 4) expected.push_back(*enc.encode_word(tok.decode({5, 6}), 0.0, 4 / 12.5));
    if (k == 6) expected.push_back(*enc.encode_word(tok.decode({8}), 4 / 12.5, 6 / 12.5));
    expected.push_back(audio_of_step(k));
  }
  EXPECT_EQ(r.chunks, expected);
}

TEST(TtsStreamLoop, RawFormats) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  const StreamRun pcm = run(three_words(), OutputFormat::Pcm);
  // Steps 2 to 9 give eight frames, and the raw formats send no message for the words.
  ASSERT_EQ(pcm.chunks.size(), 8u);
  for (const auto& c : pcm.chunks) EXPECT_EQ(c.size(), 7680u);

  const StreamRun ogg = run(three_words(), OutputFormat::OggOpus);
  // The same eight frames after one chunk that holds only the Ogg headers.
  ASSERT_EQ(ogg.chunks.size(), 9u);
  EXPECT_EQ(ogg.chunks[0].size(), 102u);
  EXPECT_EQ(std::string(ogg.chunks[1].begin(), ogg.chunks[1].begin() + 4), "OggS");
}

TEST(TtsStreamLoop, FailuresEndTheLoopWithTheirError) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  struct Case {
    std::string name;
    StreamRun run;
    std::string error;
  };
  std::vector<Case> cases;
  // The receive loop went away before the end of the text.
  cases.push_back({"word channel closed", run({TtsWordIds{{5, 6}}}, OutputFormat::Pcm),
                   "receiving on a closed channel"});
  // The default decoder is spelled out because drop_output comes after it in the parameter list.
  cases.push_back(
      {"client gone", run(three_words(), OutputFormat::Pcm, fake_decode, true), "channel closed"});
  cases.push_back({"codec failure",
                   run(three_words(), OutputFormat::Pcm,
                       [](const std::vector<std::uint32_t>&) -> std::optional<std::vector<float>> {
                         // An exception from the decoder must come back as the loop's error text
                         // and not escape process_loop.
                         throw Error("codes out of range");
                       }),
                   "codes out of range"});
  for (const auto& c : cases) {
    ASSERT_TRUE(c.run.error.has_value()) << c.name;
    // Matched as a part of the text, so the loop may add context around the cause.
    EXPECT_NE(c.run.error->find(c.error), std::string::npos) << c.name << ": " << *c.run.error;
  }
}

TEST(TtsStreamLoop, EndsAreLogged) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  {
    // Each block has its own capture, which keeps the counts of the two runs apart.
    log::CapturedLogs logs;
    run(three_words(), OutputFormat::Pcm);
    const auto ends = logs.with_message("process loop exited");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].level, log::Level::Info);
    EXPECT_EQ(logs.with_message("starting the inference loop").size(), 1u);
  }
  {
    log::CapturedLogs logs;
    // With no items at all the word channel is closed from the start. The message is the same as
    // for a normal end; the level and the err field tell the two apart.
    run({}, OutputFormat::Pcm);
    const auto ends = logs.with_message("process loop exited");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].level, log::Level::Error);
    ASSERT_NE(ends[0].field("err"), nullptr);
    EXPECT_NE(ends[0].field("err")->find("receiving on a closed channel"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvi::server
