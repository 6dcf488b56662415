/*
 * Runs AsrState on a scripted model and a fake codec, so that expected tokens, codes and events
 * can be worked out by hand. The codec turns PCM into codes, each complete frame makes one model
 * call, and the argmax of the scripted logits becomes a slot's next token and, through word
 * assembly, its events. The fakes record their calls and resets, and the tests read them through
 * raw pointers kept beside the state.
 */
#include "model/asr.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "model/kernel_pool.h"
#include "tests/unit/model/asr_fake_codec.h"
#include "tests/unit/model/lm_fake_model.h"

namespace zorvi {
namespace {

using testing::FakeCodec;
using testing::FakeLm;
using testing::kFrame;

// Logits whose argmax for slot b at model call n is tokens[b][n] (the last entry repeats).
FakeLm::Script scripted(std::vector<std::vector<uint32_t>> tokens, size_t extra_heads = 0) {
  FakeLm::Script script;
  script.logits_batch = static_cast<int64_t>(tokens.size());
  script.extra_heads = extra_heads;
  // The lambda copies tokens, since it is called after this function has returned.
  script.logits = [tokens](size_t call, int64_t row) {
    const auto& seq = tokens[static_cast<size_t>(row)];
    std::vector<float> v(50, 0.0f);
    // min keeps the index inside the sequence: with {5, 0}, call 4 reads entry 1, a 0. Each row
    // needs at least one token, because size() - 1 wraps around for an empty one.
    v[seq[std::min(call, seq.size() - 1)]] = 5.0f;
    return v;
  };
  return script;
}

// lm and codec point at objects handed to state, so they are usable only while it lives.
struct Fixture {
  FakeLm* lm;
  FakeCodec* codec;
  AsrState state;
};

// A non-zero codec_batch makes the codec answer with that many rows, whatever the PCM's batch,
// which lets tests provoke size mismatches.
Fixture make_state(FakeLm::Script script, size_t batch, uint64_t delay, int64_t codec_batch = 0) {
  auto lm = std::make_unique<FakeLm>(std::move(script));
  auto codec = std::make_unique<FakeCodec>(3, codec_batch);
  // Taken before the moves below, which leave lm and codec null.
  FakeLm* lm_raw = lm.get();
  FakeCodec* codec_raw = codec.get();
  return {lm_raw, codec_raw, AsrState(batch, delay, 0.0, std::move(codec), std::move(lm))};
}

// PCM (batch, 1, frames * 4) whose frame f of slot b starts with value 10 * (f + first) + b.
at::Tensor pcm(int64_t batch, int64_t frames, int64_t first = 0) {
  at::Tensor x = at::zeros({batch, 1, frames * kFrame});
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t f = 0; f < frames; ++f)
      x[b][0][f * kFrame] = static_cast<double>(10 * (f + first) + b);
  }
  return x;
}

TEST(AsrStateTest, ConstructionResetsModelCodecAndSlots) {
  auto f = make_state(scripted({{1}}), 1, 2);
  EXPECT_EQ(f.lm->resets, 1);
  EXPECT_EQ(f.codec->resets, 1);
  EXPECT_EQ(f.state.model_step_idx(), 0u);
  EXPECT_EQ(f.state.slot(0).prev_audio_codes(), (std::vector<uint32_t>{99, 99, 99}));
}

TEST(AsrStateTest, ShortChunkDoesNothingAndTwoFramesStepTwice) {
  auto f = make_state(scripted({{1}}, 1), 1, 0);
  int callbacks = 0;
  const AsrStepCallback count = [&](const at::Tensor&, const std::vector<at::Tensor>&) {
    ++callbacks;
  };
  EXPECT_TRUE(f.state.step_audio(at::zeros({1, 1, 3}), nullptr, StreamMask(), count).empty());
  EXPECT_EQ(f.state.model_step_idx(), 0u);
  EXPECT_EQ(callbacks, 0);
  EXPECT_TRUE(f.lm->calls.empty());
  // One more sample completes frame 0; eight more complete frames 1 and 2.
  f.state.step_audio(at::zeros({1, 1, 1}), nullptr, StreamMask(), count);
  // step_idx counts from 1 and frame 0 already took it, so these two frames report 2 and 3.
  const auto events = f.state.step_audio(at::zeros({1, 1, 8}), nullptr, StreamMask(), count);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<AsrStep>(events[0]).step_idx, 2u);
  EXPECT_EQ(std::get<AsrStep>(events[1]).step_idx, 3u);
  EXPECT_EQ(callbacks, 3);
  EXPECT_EQ(f.state.model_step_idx(), 3u);
}

TEST(AsrStateTest, FirstStepFeedsStartTokenAndPadsThenThePreviousFrame) {
  auto f = make_state(scripted({{5, 6}, {7, 8}}), 2, 0);
  std::vector<std::vector<int64_t>> seen_text;
  const AsrStepCallback record = [&](const at::Tensor& text, const std::vector<at::Tensor>& audio) {
    seen_text.emplace_back(text.reshape({-1}).data_ptr<int64_t>(),
                           text.reshape({-1}).data_ptr<int64_t>() + text.numel());
    EXPECT_EQ(audio.size(), 3u);
  };
  f.state.step_audio(pcm(2, 2), nullptr, StreamMask(), record);
  ASSERT_EQ(f.lm->calls.size(), 2u);
  EXPECT_EQ(f.lm->calls[0].text, (std::vector<int64_t>{49, 49}));
  EXPECT_EQ(f.lm->calls[0].audio[0], (std::vector<int64_t>{99, 99}));
  // The second call gets the tokens chosen at the first, and the codes of frame 0, not those of
  // frame 1, which would start at 10 and 11.
  EXPECT_EQ(f.lm->calls[1].text, (std::vector<int64_t>{5, 7}));
  // Frame 0 of slot b starts with b: codebook c carries b + c.
  EXPECT_EQ(f.lm->calls[1].audio[0], (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(f.lm->calls[1].audio[2], (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(seen_text, (std::vector<std::vector<int64_t>>{{49, 49}, {5, 7}}));
}

TEST(AsrStateTest, EventsOfAFrameComeStepFirstThenSlotsInOrder) {
  // Slot 0 says 5 0 (word and end in step 2); slot 1 says 6 3 0.
  auto f = make_state(scripted({{5, 0, 0}, {6, 3, 0}}, 1), 2, 1);
  // Delay 1 puts step 2 at 1 / 12.5. There slot 0's 0 gives a word and its end, while slot 1's 3
  // gives a word alone; its end waits for the 0 of step 3. Slot 0's second 0 finds no open word,
  // so it adds nothing.
  auto events = f.state.step_audio(pcm(2, 3), nullptr, StreamMask());
  const std::vector<AsrEvent> expected = {
      AsrStep{1, {{0.5f, 0.5f}}}, AsrStep{2, {{0.5f, 0.5f}}}, AsrWord{{5}, 0.0, 0},
      AsrEndWord{1 / 12.5, 0},    AsrWord{{6}, 0.0, 1},       AsrStep{3, {{0.5f, 0.5f}}},
      AsrEndWord{2 / 12.5, 1},
  };
  EXPECT_EQ(events, expected);
}

TEST(AsrStateTest, InactiveSlotKeepsItsRecordAndGetsNoEvents) {
  auto f = make_state(scripted({{5, 0}, {6, 0}}, 1), 2, 0);
  f.state.step_audio(pcm(2, 1), nullptr, StreamMask());
  const StreamMask only_slot_0({true, false}, at::kCPU);
  // This frame starts with 10 and 11. Slot 1 is masked out, so its codes stay 1, 2, 3 from frame 0
  // rather than becoming 11, 12, 13.
  const auto events = f.state.step_audio(pcm(2, 1, 1), nullptr, only_slot_0);
  EXPECT_EQ(f.lm->calls[1].audio[0],
            (std::vector<int64_t>{0, 0}));  // slot 0: frame 0 code; slot 1: 0
  EXPECT_EQ(f.state.slot(1).step_count(), 1u);
  EXPECT_EQ(f.state.slot(1).prev_audio_codes(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(f.state.slot(1).word_tokens(), std::vector<uint32_t>{6});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<AsrStep>(events[0]).prs[0].size(), 2u);  // both slots reported
  EXPECT_EQ(std::get<AsrWord>(events[1]).batch_idx, 0u);
  EXPECT_EQ(f.lm->calls[1].text, (std::vector<int64_t>{5, 6}));
}

TEST(AsrStateTest, ResetBatchIdx) {
  auto f = make_state(scripted({{5}, {6}}), 2, 0);
  f.state.step_audio(pcm(2, 2), nullptr, StreamMask());
  ASSERT_EQ(f.state.slot(1).word_tokens(), (std::vector<uint32_t>{6, 6}));
  f.state.reset_batch_idx(1);
  EXPECT_TRUE(f.state.slot(1).word_tokens().empty());
  EXPECT_EQ(f.state.slot(1).step_count(), 0u);
  EXPECT_EQ(f.state.slot(0).step_count(), 2u);
  EXPECT_EQ(f.lm->slot_resets, std::vector<int64_t>{1});
  EXPECT_EQ(f.codec->slot_resets, std::vector<int64_t>{1});
  try {
    // Index 2 is one past the last slot. The refusal comes before the model is touched, so its
    // list of resets keeps one entry.
    f.state.reset_batch_idx(2);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "batch index out of range: 2 >= 2");
  }
  EXPECT_EQ(f.lm->slot_resets.size(), 1u);
}

// A lone slot with NaN in its logits makes the step throw. In a batch the other slots must go on,
// so the bad slot is listed as faulty instead and takes no token.
TEST(AsrStateTest, NonFiniteLogitsFailAloneAndAreReportedInABatch) {
  FakeLm::Script one = scripted({{5}});
  one.logits = [](size_t, int64_t) {
    std::vector<float> v(50, 0.0f);
    v[2] = std::numeric_limits<float>::quiet_NaN();
    return v;
  };
  auto single = make_state(one, 1, 0);
  EXPECT_THROW(single.state.step_audio(pcm(1, 1), nullptr, StreamMask()), Error);
  EXPECT_EQ(single.state.slot(0).step_count(), 0u);

  FakeLm::Script two = scripted({{5}, {6}});
  two.logits = [](size_t, int64_t row) {
    std::vector<float> v(50, 0.0f);
    v[row == 0 ? 5 : 2] = row == 0 ? 5.0f : std::numeric_limits<float>::infinity();
    return v;
  };
  auto batch = make_state(two, 2, 0);
  batch.state.step_audio(pcm(2, 2), nullptr, StreamMask());
  EXPECT_EQ(batch.state.faulty_slots(), std::vector<size_t>{1});
  EXPECT_EQ(batch.state.slot(0).word_tokens(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(batch.state.slot(1).step_count(), 0u);
}

// A batch's rows of logits are shared out between the threads: each slot takes the first of its
// largest values, and a row holding NaN or an infinity is reported, never taken.
TEST(AsrStateTest, GreedyTokensOfAManyRowBatchTakeTheFirstLargestValue) {
  constexpr int64_t kSlots = 700;
  const std::vector<float> broken = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
  const auto best = [](int64_t row) { return row % 50; };
  // The second maximum lies 17 places on and wraps at 50: for row 36 it is 53 % 50 = 3, ahead of
  // the best at 36, so 3 is the expected token.
  const auto tied = [&](int64_t row) { return (best(row) + 17) % 50; };
  FakeLm::Script script;
  script.logits_batch = kSlots;
  // Capturing by reference works because best, tied and broken are declared before f and so
  // outlive it.
  script.logits = [&](size_t, int64_t row) {
    std::vector<float> v(50, -3.0f);
    v[best(row)] = 2.0f;
    if (row % 3 == 0) v[tied(row)] = 2.0f;
    // Hits rows 5, 102, 199 and so on up to 684, eight in all, cycling through NaN and both
    // infinities.
    if (row % 97 == 5) v[(best(row) + 1) % 50] = broken[(row / 97) % 3];
    return v;
  };
  auto f = make_state(script, kSlots, 0);
  // The step runs with three threads; the old count is put back right after it for the tests that
  // follow.
  const int before = zorvi::kernels::kernel_threads();
  zorvi::kernels::set_kernel_threads(3);
  f.state.step_audio(at::zeros({kSlots, 1, kFrame}), nullptr, StreamMask());
  zorvi::kernels::set_kernel_threads(before);
  std::vector<size_t> want_faulty;
  for (int64_t row = 0; row < kSlots; ++row) {
    SCOPED_TRACE("slot " + std::to_string(row));
    const auto& slot = f.state.slot(static_cast<size_t>(row));
    if (row % 97 == 5) {
      want_faulty.push_back(static_cast<size_t>(row));
      EXPECT_EQ(slot.step_count(), 0u);
      continue;
    }
    const int64_t want = row % 3 == 0 ? std::min(best(row), tied(row)) : best(row);
    EXPECT_EQ(slot.last_text_token(), static_cast<uint32_t>(want));
  }
  EXPECT_EQ(f.state.faulty_slots(), want_faulty);
}

TEST(AsrStateTest, RefusesMismatchedBatchAndMasks) {
  // The codec answers with 3 rows for a state of 2 slots, and the step is refused before the step
  // index moves.
  auto f = make_state(scripted({{5}, {5}}), 2, 0, 3);
  try {
    f.state.step_audio(pcm(2, 1), nullptr, StreamMask());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "batch size mismatch: 3 != 2");
  }
  EXPECT_EQ(f.state.model_step_idx(), 0u);
  auto g = make_state(scripted({{5}, {5}}), 2, 0);
  EXPECT_THROW(g.state.step_audio(pcm(2, 1), nullptr, StreamMask({true}, at::kCPU)), Error);
  // A model answering for fewer slots than the batch fails the step, nothing read past its rows.
  auto h = make_state(scripted({{5}}), 2, 0, 2);
  try {
    h.state.step_audio(pcm(2, 1), nullptr, StreamMask());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "text logits of shape [1, 1, 50] for 2 slots");
  }
}

TEST(AsrStateTest, ACallbackThatThrowsDoesNotFailTheStep) {
  auto f = make_state(scripted({{5}}), 1, 0);
  // This throws from inside the step, yet the step still counts: the index must reach 1.
  const AsrStepCallback bad = [](const at::Tensor&, const std::vector<at::Tensor>&) {
    throw Error("log channel closed");
  };
  EXPECT_NO_THROW(f.state.step_audio(pcm(1, 1), nullptr, StreamMask(), bad));
  EXPECT_EQ(f.state.model_step_idx(), 1u);
}

// Temperatures of 0 and below pick the argmax, index 2. Above 0 the tokens are random, so their
// frequencies over 20000 rows are compared with softmax(logits / t).
TEST(AsrStateTest, SampleTokenGreedyAndGumbel) {
  const at::Tensor logits = at::tensor({0.0f, 1.0f, 2.0f}).repeat({20000, 1});
  EXPECT_TRUE(at::equal(sample_token(logits, 0.0, -1), at::full({20000}, 2, at::kLong)));
  EXPECT_TRUE(at::equal(sample_token(logits, -1.0, -1), at::full({20000}, 2, at::kLong)));
  for (double t : {1.0, 0.5}) {
    const at::Tensor counts =
        at::bincount(sample_token(logits, t, -1), {}, 3).to(at::kFloat) / 20000;
    const at::Tensor expected = at::softmax(at::tensor({0.0f, 1.0f, 2.0f}) / t, 0);
    // With the relative tolerance at 0, each frequency may be off by about 0.02. The standard
    // error over 20000 draws is at most sqrt(0.25 / 20000), about 0.0035, so chance alone hardly
    // ever fails this.
    EXPECT_TRUE(at::allclose(counts, expected, 0.0, 0.02)) << t << counts << expected;
  }
}

}  // namespace
}  // namespace zorvi
