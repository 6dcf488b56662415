// The speech-to-text state on a real (small, random-weight) model with per-slot transformer state.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "model/asr.h"
#include "model/lm.h"
#include "tests/unit/model/asr_fake_codec.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::FakeCodec;
using testing::kFrame;

// What one slot saw over its active steps: the text token fed to the model and the first extra
// head's value.
struct SlotTrace {
  std::vector<int64_t> text_inputs;
  std::vector<float> prs;
};

// Builds one frame per slot. Just sample 0 is set, because FakeCodec reads nothing else of a
// frame: a first sample of 7 becomes codes 7, 8 and 9 with three codebooks.
at::Tensor frame_pcm(int64_t batch, const std::vector<int64_t>& first_samples) {
  at::Tensor x = at::zeros({batch, 1, kFrame});
  for (int64_t b = 0; b < batch; ++b) x[b][0][0] = static_cast<double>(first_samples[b]);
  return x;
}

// Runs three slots together under changing masks, then replays each slot alone on just its active
// steps. Both runs use the same weights, so a difference means that a pause or a neighbour leaked
// into a slot's state.
TEST(AsrBatchedTest, MaskedSlotsMatchSingleSlotRuns) {
  const LmConfig cfg = testing::small_lm_config(
      {.audio_codebooks = 3, .depformer_slices = 0, .conditioners = true, .extra_heads = 1});
  testing::TempWeights weights(testing::lm_tensor_list(cfg));
  const ModelWeights vb = weights.open();
  constexpr int64_t kBatch = 3, kSteps = 8;
  // active[s][b]; slot 2 joins late, slot 1 pauses twice.
  const bool active[kSteps][kBatch] = {{1, 1, 0}, {1, 0, 0}, {1, 1, 1}, {1, 0, 1},
                                       {1, 1, 1}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}};
  // Gives neighbouring slots and steps different codes; slot 1 at step 3 gets (21 + 3) % 17 = 7.
  auto code = [](int64_t s, int64_t b) { return (7 * s + 3 * b) % 17; };

  const MultistreamLm batched_model = MultistreamLm::new_batched(kBatch, cfg, vb);
  const Condition cond = batched_model.condition_provider()->condition_f32("delay", -2.0f);
  AsrState batched(kBatch, 2, 0.0, std::make_unique<FakeCodec>(3),
                   std::make_unique<MultistreamLm>(batched_model));
  std::vector<SlotTrace> traces(kBatch);
  std::vector<bool> flags(kBatch);
  for (int64_t s = 0; s < kSteps; ++s) {
    std::vector<int64_t> firsts;
    for (int64_t b = 0; b < kBatch; ++b) {
      flags[b] = active[s][b];
      firsts.push_back(code(s, b));
    }
    const StreamMask mask(flags, at::kCPU);
    std::vector<int64_t> text;
    const auto events =
        batched.step_audio(frame_pcm(kBatch, firsts), &cond, mask,
                           [&](const at::Tensor& t, const std::vector<at::Tensor>&) {
                             // The values are copied because they are used after step_audio has
                             // returned.
                             text.assign(t.data_ptr<int64_t>(), t.data_ptr<int64_t>() + kBatch);
                           });
    const auto& prs = std::get<AsrStep>(events.at(0)).prs.at(0);
    for (int64_t b = 0; b < kBatch; ++b) {
      // prs has an entry for inactive slots too, which the single run has no counterpart for.
      if (!active[s][b]) continue;
      traces[b].text_inputs.push_back(text[b]);
      traces[b].prs.push_back(prs[b]);
    }
  }

  for (int64_t b = 0; b < kBatch; ++b) {
    AsrState single(1, 2, 0.0, std::make_unique<FakeCodec>(3),
                    std::make_unique<MultistreamLm>(MultistreamLm(cfg, vb)));
    SlotTrace trace;
    for (int64_t s = 0; s < kSteps; ++s) {
      // Slot 1 skips steps 1 and 3 and so makes six steps here, yet code(s, b) still uses the
      // batch's step number, so both runs hear the same samples.
      if (!active[s][b]) continue;
      const auto events =
          single.step_audio(frame_pcm(1, {code(s, b)}), &cond, StreamMask(),
                            [&](const at::Tensor& t, const std::vector<at::Tensor>&) {
                              trace.text_inputs.push_back(t.data_ptr<int64_t>()[0]);
                            });
      trace.prs.push_back(std::get<AsrStep>(events.at(0)).prs.at(0).at(0));
    }
    EXPECT_EQ(traces[b].text_inputs, trace.text_inputs) << "slot " << b;
    // The loop below indexes both vectors, so unequal lengths must stop the test here.
    ASSERT_EQ(traces[b].prs.size(), trace.prs.size());
    for (size_t i = 0; i < trace.prs.size(); ++i) {
      EXPECT_NEAR(traces[b].prs[i], trace.prs[i], 1e-5) << "slot " << b << " step " << i;
    }
  }
}

TEST(AsrBatchedTest, ResetSlotStartsAFreshStream) {
  const LmConfig cfg =
      testing::small_lm_config({.audio_codebooks = 3, .depformer_slices = 0, .extra_heads = 1});
  testing::TempWeights weights(testing::lm_tensor_list(cfg));
  const ModelWeights vb = weights.open();
  AsrState state(2, 0, 0.0, std::make_unique<FakeCodec>(3),
                 std::make_unique<MultistreamLm>(MultistreamLm::new_batched(2, cfg, vb)));
  std::vector<float> first_prs;
  for (int s = 0; s < 4; ++s) {
    // Slot 1 hears 5, 6, 7, 8 here, then 5 again after its reset, which has to give its step 0
    // value once more; slot 0 just goes on, from 3 to 9.
    const auto events = state.step_audio(frame_pcm(2, {s, 5 + s}), nullptr, StreamMask());
    if (s == 0) first_prs = std::get<AsrStep>(events[0]).prs[0];
  }
  state.reset_batch_idx(1);
  // Slot 1 now sees what a new stream sees at its first step.
  const auto events = state.step_audio(frame_pcm(2, {9, 5}), nullptr, StreamMask());
  EXPECT_NEAR(std::get<AsrStep>(events[0]).prs[0][1], first_prs[1], 1e-5);
  EXPECT_EQ(state.slot(1).step_count(), 1u);
}

}  // namespace
}  // namespace zorvi
