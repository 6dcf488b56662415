/*
 * Checks the batched transformer against plain streaming ones built from the same weights:
 * whatever chunks, pauses and resets a slot goes through, its output must equal that of a stream
 * of its own fed just the active steps. Each slot therefore needs its own position, which the
 * tests read from the indexer; it moves with active steps, stands still while masked and returns
 * to 0 on reset. The last tests carry the same comparison to the projected and codec wrappers.
 */
#include "model/batched_transformer.h"

#include <gtest/gtest.h>

#include "model/codec_transformer.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "transformer_fixture.h"

namespace zorvi {
namespace {

using testing::close;
using testing::error_of;
using testing::FixtureWeights;
using testing::open_transformer_fixture;
using testing::small_transformer_config;

// An explicit mask is needed even when all slots run, as the batched transformer refuses an empty
// one.
StreamMask all_active(int64_t n) {
  return StreamMask(std::vector<bool>(static_cast<size_t>(n), true), at::kCPU);
}

// One slot's stream through its own streaming transformer, in the given chunks.
at::Tensor single_stream(const TransformerConfig& cfg, const ModelWeights& vb, const at::Tensor& x,
                         const std::vector<int64_t>& chunks,
                         const std::optional<at::Tensor>& source = std::nullopt) {
  StreamingTransformer tr(cfg, vb);
  std::vector<at::Tensor> out;
  // This local does not hide the ATen namespace: before :: only namespaces, types and templates
  // are looked up.
  int64_t at = 0;
  for (auto n : chunks) {
    // tr keeps its state between calls, so chunks of 1, 1 and 3 steps continue one stream.
    out.push_back(tr.forward(x.narrow(1, at, n), source));
    at += n;
  }
  return at::cat(out, 1);
}

TEST(BatchedTransformerTest, AllActiveEqualsOneStreamPerSlot) {
  auto cfg = small_transformer_config();  // context 6
  cfg.cross_attention =
      CrossAttentionConfig{CrossAttentionGating::ConditionalGatedSigmoid, NormKind::RmsNorm, 0};
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  // The chunks add up to 22 steps against a context of 6, so the cache wraps several times, and
  // the chunk of 7 is longer than the context by itself.
  const std::vector<int64_t> chunks = {1, 1, 3, 1, 2,
                                       7, 1, 1, 4, 1};  // shorter and longer than the context
  int64_t total = 0;
  for (auto n : chunks) total += n;
  auto x = at::randn({3, total, 16});
  auto source = at::randn({3, 2, 16});
  BatchedTransformer batched(3, cfg, *w.vb);
  std::vector<at::Tensor> out;
  int64_t at = 0;
  for (auto n : chunks) {
    out.push_back(batched.forward(x.narrow(1, at, n), source, all_active(3)));
    at += n;
  }
  auto got = at::cat(out, 1);
  for (int64_t b = 0; b < 3; ++b) {
    // Slot b gets the same chunks and its own row of source, so only the batching differs.
    auto want = single_stream(cfg, *w.vb, x.narrow(0, b, 1), chunks, source.narrow(0, b, 1));
    EXPECT_TRUE(close(got.narrow(0, b, 1), want)) << "slot " << b;
  }
}

TEST(BatchedTransformerTest, MaskedSlotResumesAsIfTheStepsNeverHappened) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  const int64_t steps = 16;
  auto x = at::randn({3, steps, 16});
  BatchedTransformer batched(3, cfg, *w.vb);
  std::vector<std::vector<at::Tensor>> per_slot(3);
  std::vector<at::Tensor> slot1_inputs;
  for (int64_t s = 0; s < steps; ++s) {
    const bool slot1 = s < 4 || s >= 9;  // paused for five steps
    // narrow returns a view of x, so clone keeps the noise written below out of x.
    auto in = x.narrow(1, s, 1).clone();
    if (!slot1) in[1].normal_();  // whatever a paused slot is handed must not matter
    auto y = batched.forward(in, std::nullopt, StreamMask({true, slot1, true}, at::kCPU));
    for (int64_t b = 0; b < 3; ++b)
      if (b != 1 || slot1) per_slot[b].push_back(y.narrow(0, b, 1));
    if (slot1) slot1_inputs.push_back(x.narrow(0, 1, 1).narrow(1, s, 1));
  }
  // Slot 1 ran steps 0 to 3 and 9 to 15, that is 4 + 7 = 11.
  EXPECT_EQ(batched.indexer().positions(), (std::vector<uint64_t>{16, 11, 16}));
  for (int64_t b : {0, 2})
    EXPECT_TRUE(close(at::cat(per_slot[b], 1), single_stream(cfg, *w.vb, x.narrow(0, b, 1),
                                                             std::vector<int64_t>(steps, 1))));
  // Joins the eleven active inputs without the gap: the reference stream does not see the five
  // paused steps.
  auto slot1_x = at::cat(slot1_inputs, 1);
  EXPECT_TRUE(close(at::cat(per_slot[1], 1),
                    single_stream(cfg, *w.vb, slot1_x, std::vector<int64_t>(11, 1))));
}

TEST(BatchedTransformerTest, ResetSlotEqualsAFreshStream) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({2, 14, 16});
  BatchedTransformer batched(2, cfg, *w.vb);
  std::vector<at::Tensor> out;
  for (int64_t s = 0; s < 14; ++s) {
    // Slot 1 starts over after 9 steps, leaving 5 of the 14 to match a fresh stream; slot 0 must
    // run through undisturbed.
    if (s == 9) batched.reset_batch_idx(1, 2);
    out.push_back(batched.forward(x.narrow(1, s, 1), std::nullopt, all_active(2)));
  }
  auto got = at::cat(out, 1);
  EXPECT_TRUE(close(got.narrow(0, 0, 1),
                    single_stream(cfg, *w.vb, x.narrow(0, 0, 1), std::vector<int64_t>(14, 1))));
  auto fresh =
      single_stream(cfg, *w.vb, x.narrow(0, 1, 1).narrow(1, 9, 5), std::vector<int64_t>(5, 1));
  EXPECT_TRUE(close(got.narrow(0, 1, 1).narrow(1, 9, 5), fresh));
  EXPECT_EQ(batched.indexer().positions(), (std::vector<uint64_t>{14, 5}));
}

TEST(BatchedTransformerTest, CopyStartsFreshAndLeavesTheOriginalAlone) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({2, 8, 16});
  // reference is not copied from, so it gives the undisturbed output of all 8 steps.
  BatchedTransformer batched(2, cfg, *w.vb), reference(2, cfg, *w.vb);
  std::vector<at::Tensor> want;
  for (int64_t s = 0; s < 8; ++s)
    want.push_back(reference.forward(x.narrow(1, s, 1), std::nullopt, all_active(2)));
  for (int64_t s = 0; s < 4; ++s) batched.forward(x.narrow(1, s, 1), std::nullopt, all_active(2));
  // Taken with the original at position 4; the copy keeps the weights but none of the stream so
  // far.
  BatchedTransformer copy = batched;
  EXPECT_EQ(copy.indexer().positions(), (std::vector<uint64_t>{0, 0}));
  for (int64_t s = 0; s < 8; ++s)
    EXPECT_TRUE(close(copy.forward(x.narrow(1, s, 1), std::nullopt, all_active(2)), want[s])) << s;
  // The copy has run 8 steps by now. If the two shared a cache, the original's remaining steps
  // would no longer match.
  for (int64_t s = 4; s < 8; ++s)
    EXPECT_TRUE(close(batched.forward(x.narrow(1, s, 1), std::nullopt, all_active(2)), want[s]))
        << s;
}

TEST(BatchedTransformerTest, Refusals) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  BatchedTransformer tr(4, cfg, *w.vb);
  EXPECT_EQ(error_of([&] {
              tr.forward(at::randn({3, 1, 16}), std::nullopt, all_active(3));
            }),
            "unexpected batch size 3 != 4");
  EXPECT_EQ(error_of([&] {
              tr.forward(at::randn({4, 1, 16}), std::nullopt, StreamMask());
            }),
            "batched-transformer expects a mask");
  // Both refusals came before any position moved.
  EXPECT_EQ(tr.indexer().positions(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(error_of([&] { tr.reset_batch_idx(4, 4); }),
            "batch_idx 4 is out of bounds for last_reset_pos");

  auto sin = cfg;
  sin.positional_embedding = PositionalEmbedding::Sin;
  // Slot 0 is active for 2 steps and slot 1 is masked, which gives the positions 2 and 0 below.
  BatchedTransformer sin_tr(2, sin, *w.vb);
  EXPECT_EQ(
      error_of([&] {
        sin_tr.forward(at::randn({2, 2, 16}), std::nullopt, StreamMask({true, false}, at::kCPU));
      }),
      "sin positional embedding is not supported");
  EXPECT_EQ(sin_tr.indexer().positions(),
            (std::vector<uint64_t>{2, 0}));  // advanced before the refusal

  auto not_causal = cfg;
  not_causal.causal = false;
  BatchedTransformer nc(1, not_causal, *w.vb);
  EXPECT_EQ(error_of([&] {
              nc.forward(at::randn({1, 1, 16}), std::nullopt, all_active(1));
            }),
            "only causal mode is supported");

  auto kv2 = cfg;
  kv2.kv_repeat = 2;
  FixtureWeights w2;
  open_transformer_fixture(w2, kv2);
  BatchedTransformer kv(1, kv2, *w2.vb);
  // Building with kv_repeat 2 works and sizes the cache accordingly; it is forward that refuses.
  EXPECT_EQ(kv.layer(0).self_attn().kv_cache().keys().size(1), 1);  // num_heads / kv_repeat
  EXPECT_EQ(error_of([&] {
              kv.forward(at::randn({1, 1, 16}), std::nullopt, all_active(1));
            }),
            "only kv-repeat = 1 is supported");
}

TEST(BatchedTransformerTest, InactiveSlotKeepsItsPosition) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  BatchedTransformer tr(2, cfg, *w.vb);
  // Slot 0 runs all 7 steps, slot 1 just the first 3.
  for (int s = 0; s < 7; ++s)
    tr.forward(at::randn({2, 1, 16}), std::nullopt, StreamMask({true, s < 3}, at::kCPU));
  EXPECT_EQ(tr.indexer().positions(), (std::vector<uint64_t>{7, 3}));
  tr.forward(at::randn({2, 1, 16}), std::nullopt, StreamMask({true, false}, at::kCPU));
  EXPECT_EQ(tr.indexer().positions(), (std::vector<uint64_t>{8, 3}));
  // Positions keep growing while write indices wrap at the context of 6: 8 % 6 = 2, and 3 stays 3.
  EXPECT_EQ(tr.indexer().write_indices(), (std::vector<uint64_t>{2, 3}));
}

TEST(BatchedProjTransformerTest, StepAndLayouts) {
  auto cfg = small_transformer_config();
  cfg.conv_layout = true;
  testing::WeightList list;
  testing::add_proj_transformer_tensors(list, 16, {16}, cfg, "enc");
  FixtureWeights w;
  testing::open_fixture(w, list);
  BatchedProjTransformer proj(16, {16}, 2, cfg, w.vb->pp("enc"));
  // An empty chunk yields nothing and moves no position, even for active slots.
  EXPECT_FALSE(proj.step({}, all_active(2)));
  EXPECT_EQ(proj.transformer().indexer().positions(), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(error_of([&] {
              proj.forward(at::randn({2, 16, 2}), StreamMask());
            }),
            "batched-transformer expects a mask");
  auto x = at::randn({2, 16, 2});  // (batch, channels, time)
  auto y = proj.step(StreamTensor(x), all_active(2)).value();
  EXPECT_EQ(y.sizes().vec(), (std::vector<int64_t>{2, 16, 2}));
  // Same weights, same prefix, no mask: the plain wrapper is the reference for the batched one.
  ProjTransformer streaming(16, {16}, cfg, w.vb->pp("enc"));
  EXPECT_TRUE(close(y, streaming.step(StreamTensor(x)).value()));
}

TEST(CodecTransformerTest, BothFormsAgreeAndResetAlike) {
  auto cfg = small_transformer_config();
  cfg.conv_layout = true;
  testing::WeightList list;
  testing::add_proj_transformer_tensors(list, 16, {16}, cfg, "");
  FixtureWeights w;
  testing::open_fixture(w, list);
  // The first argument picks the form: nullopt gives the plain streaming one, a number gives that
  // many slots with state of their own.
  CodecTransformer streaming(std::nullopt, 16, cfg, *w.vb), batched(2, 16, cfg, *w.vb);
  EXPECT_FALSE(streaming.is_batched());
  EXPECT_TRUE(batched.is_batched());
  auto mask = all_active(2);
  for (int s = 0; s < 3; ++s) {
    auto x = StreamTensor(at::randn({2, 16, 2}));
    EXPECT_TRUE(close(streaming.step(x, mask).value(), batched.step(x, mask).value()));
  }
  // The streaming form checks the index as well, against the batch size passed in, even on a new
  // object that has seen no input.
  EXPECT_EQ(error_of([&] { CodecTransformer(std::nullopt, 16, cfg, *w.vb).reset_batch_idx(3, 2); }),
            "batch_idx 3 is out of bounds for last_reset_pos");
  EXPECT_EQ(error_of([&] { batched.reset_batch_idx(2, 2); }),
            "batch_idx 2 is out of bounds for last_reset_pos");
  // After 6 time steps both go back to the start; if just one reset fully, their next outputs
  // would differ.
  batched.reset_state();
  streaming.reset_state();
  auto x = StreamTensor(at::randn({2, 16, 1}));
  EXPECT_TRUE(close(streaming.step(x, mask).value(), batched.step(x, mask).value()));
}

}  // namespace
}  // namespace zorvi
