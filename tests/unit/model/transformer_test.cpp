/*
 * Checks that a streaming transformer gives the same output however its input is cut up, by
 * comparing one call, single steps and mixed chunks with each other and with the cache-free
 * reference. Each forward moves the instance's stream on, so the order of calls matters and every
 * independent run gets its own instance, mostly on the same weight store. On this base the tests
 * cover the limited context, resets of one batch slot, copying with and without state, refused
 * configurations, positional embeddings and bfloat16. The last tests run the same stack behind
 * input and output projections.
 */
#include "model/transformer.h"

#include <gtest/gtest.h>

#include <random>

#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "transformer_fixture.h"

namespace zorvi {
namespace {

using testing::close;
using testing::error_of;
using testing::FixtureWeights;
using testing::open_transformer_fixture;
using testing::reference_transformer;
using testing::small_transformer_config;

// Cuts x along time and joins the outputs again. `tr` keeps its position between calls, so a
// second call continues the stream. The chunk lengths may add up to less than x holds, in which
// case the tail is not run.
at::Tensor run_in_chunks(StreamingTransformer& tr, const at::Tensor& x,
                         const std::vector<int64_t>& chunks) {
  std::vector<at::Tensor> out;
  int64_t at = 0;
  for (auto n : chunks) {
    out.push_back(tr.forward(x.narrow(1, at, n)));
    at += n;
  }
  return at::cat(out, 1);
}

std::vector<int64_t> ones(int64_t n) {
  return std::vector<int64_t>(static_cast<size_t>(n), 1);
}

// Six steps just fill the context of 6, so nothing has dropped out yet and every way of cutting
// the input must agree with the full causal result.
TEST(StreamingTransformerTest, StepByStepEqualsOneShotWithinContext) {
  auto cfg = small_transformer_config();  // context 6
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({2, 6, 16});
  StreamingTransformer one_shot(cfg, *w.vb), stepped(cfg, *w.vb), chunked(cfg, *w.vb);
  auto full = one_shot.forward(x);
  EXPECT_TRUE(close(full, reference_transformer(w.tensors, cfg, x, 6)));
  EXPECT_TRUE(close(run_in_chunks(stepped, x, ones(6)), full));
  // 3 + 1 + 2 covers the six steps with chunks that start at positions 0, 3 and 4.
  EXPECT_TRUE(close(run_in_chunks(chunked, x, {3, 1, 2}), full));
  EXPECT_EQ(stepped.current_position(), 6u);
}

TEST(StreamingTransformerTest, StepByStepBeyondContextEqualsWindowedAttention) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({1, 20, 16});
  StreamingTransformer tr(cfg, *w.vb);
  // Single steps see themselves and the context - 1 steps before.
  EXPECT_TRUE(close(run_in_chunks(tr, x, ones(20)), reference_transformer(w.tensors, cfg, x, 6)));
  // A chunk longer than the context sees at most context + 1 steps of itself.
  StreamingTransformer long_chunk(cfg, *w.vb);
  // Nine steps in one call against a context of 6, so the reference is given the window 6 + 1 = 7.
  EXPECT_TRUE(close(long_chunk.forward(x.narrow(1, 0, 9)),
                    reference_transformer(w.tensors, cfg, x.narrow(1, 0, 9), 7)));
  // Lists the positions a next single step would see after 0 to 8 have been run: itself at 9, and
  // the five before it. Position 9 takes the ring entry of 3, the oldest, which is why it stands
  // first.
  EXPECT_EQ(long_chunk.layer(0).self_attn().cache().positions(1),
            (std::vector<uint64_t>{9, 4, 5, 6, 7, 8}));
}

TEST(StreamingTransformerTest, CachePositionsOfSingleStepsPastTheContext) {
  auto cfg = small_transformer_config();
  cfg.context = 4;
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  StreamingTransformer tr(cfg, *w.vb);
  auto x = at::randn({1, 10, 16});
  run_in_chunks(tr, x, ones(10));
  const auto& cache = tr.layer(0).self_attn().cache();
  EXPECT_EQ(cache.current(), 10u);
  // The step at position 10 sees 7 to 10 in ring order: no reset, so no mask is needed.
  auto window = cache.positions(1);
  // Sorted because the test is about which positions are visible, not where in the ring they lie.
  std::sort(window.begin(), window.end());
  EXPECT_EQ(window, (std::vector<uint64_t>{7, 8, 9, 10}));
  EXPECT_EQ(tr.forward(at::randn({1, 1, 16})).sizes().vec(), (std::vector<int64_t>{1, 1, 16}));
}

// Both slots run ten steps, slot 1 is reset, and four more steps follow. Slot 0 must go on as in
// the run without a reset; slot 1 must forget the ten steps.
TEST(StreamingTransformerTest, ResetSlotBehavesAsAFreshStreamAndLeavesTheOtherAlone) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({2, 14, 16});
  StreamingTransformer tr(cfg, *w.vb), plain(cfg, *w.vb);
  run_in_chunks(tr, x.narrow(1, 0, 10), ones(10));
  // Ten single steps, then 1, 2 and 1 as in the run after the reset. The cuts have to match,
  // because past the context the visible window depends on the chunk length.
  auto plain_all = run_in_chunks(plain, x, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1});
  tr.reset_batch_idx(1, 2);
  // The reset does not rewind the common position; it records for slot 1 that nothing before
  // position 10 counts any more.
  EXPECT_EQ(tr.last_reset_pos(), (std::vector<uint64_t>{0, 10}));
  auto after = run_in_chunks(tr, x.narrow(1, 10, 4), {1, 2, 1});
  EXPECT_TRUE(close(after[0], plain_all[0].narrow(0, 10, 4)));
  // Rope is relative, so slot 1 continuing at position 10 equals a fresh stream at 0.
  StreamingTransformer fresh(cfg, *w.vb);
  // Four steps stay within the context of 6, so a single call may stand for the chunks 1, 2, 1.
  auto want = fresh.forward(x.narrow(0, 1, 1).narrow(1, 10, 4));
  EXPECT_TRUE(close(after.narrow(0, 1, 1), want));
}

TEST(StreamingTransformerTest, CopiesShareWeightsButNotState) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({1, 8, 16});
  StreamingTransformer tr(cfg, *w.vb), reference(cfg, *w.vb);
  auto want = run_in_chunks(reference, x, ones(8));
  run_in_chunks(tr, x.narrow(1, 0, 4), ones(4));
  // Taken in mid-stream, after four steps, so a copy that carried over the state would start at
  // position 4 and not 0.
  StreamingTransformer copy = tr;
  EXPECT_EQ(copy.current_position(), 0u);
  EXPECT_TRUE(copy.last_reset_pos().empty());
  // The copy runs its own stream without touching the original's caches.
  EXPECT_TRUE(close(run_in_chunks(copy, x, ones(8)), want));
  // The original goes on at position 4 after the copy has run eight steps of its own; a shared
  // cache would show up as a wrong result here.
  EXPECT_TRUE(close(run_in_chunks(tr, x.narrow(1, 4, 4), ones(4)), want.narrow(1, 4, 4)));
}

TEST(StreamingTransformerTest, CopyStateHandsTheCacheOver) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({1, 5, 16});
  StreamingTransformer a(cfg, *w.vb), b(cfg, *w.vb), reference(cfg, *w.vb);
  auto want = run_in_chunks(reference, x, ones(5));
  run_in_chunks(a, x.narrow(1, 0, 3), ones(3));
  // Unlike copy construction, this carries the caches and the position over, so `b` can take up
  // the stream at step 3. `a` is not run afterwards, so the test says nothing about both going on.
  b.copy_state(a);
  EXPECT_EQ(b.current_position(), 3u);
  EXPECT_TRUE(close(run_in_chunks(b, x.narrow(1, 3, 2), ones(2)), want.narrow(1, 3, 2)));

  auto deeper = cfg;
  deeper.num_layers = 3;
  // A third layer needs tensors that the first store does not have. The failure must then come
  // from the differing depth, not from loading.
  FixtureWeights w3;
  open_transformer_fixture(w3, deeper);
  StreamingTransformer c(deeper, *w3.vb);
  EXPECT_EQ(error_of([&] { c.copy_state(a); }),
            "cannot copy kv-caches as the transformers have different depths");
}

TEST(StreamingTransformerTest, RefusalsAndTheirTiming) {
  auto cfg = small_transformer_config();
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  struct Case {
    const char* what;
    std::function<void(TransformerConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"not causal", [](TransformerConfig& c) { c.causal = false; },
       "only causal mode is supported"},
      {"post-norm", [](TransformerConfig& c) { c.norm_first = false; },
       "only norm_first = true is supported"},
      {"kv repeat", [](TransformerConfig& c) { c.kv_repeat = 2; },
       "only kv-repeat = 1 is supported"},
  };
  for (const auto& c : cases) {
    auto changed = cfg;
    c.change(changed);
    // Weights are generated for the changed configuration, so that the constructor succeeds and
    // the refusal is left to the forward pass.
    FixtureWeights wc;
    open_transformer_fixture(wc, changed);
    StreamingTransformer tr(changed, *wc.vb);  // builds; the forward refuses
    EXPECT_EQ(error_of([&] { tr.forward(at::randn({1, 1, 16})); }), c.message) << c.what;
  }
  auto conv = cfg;
  conv.use_conv_block = true;
  // Refused already by the constructor, unlike the cases above.
  EXPECT_EQ(error_of([&] { StreamingTransformer(conv, *w.vb); }), "conv-block is not supported");
  auto no_layers = cfg;
  no_layers.num_layers = 0;
  EXPECT_THROW(StreamingTransformer(no_layers, *w.vb), Error);

  StreamingTransformer tr(cfg, *w.vb);
  EXPECT_EQ(error_of([&] { tr.forward(at::randn({1, 0, 16})); }), "no positions, is t == 0?");
  EXPECT_THROW(tr.forward(at::randn({1, 16})), Error);
  StreamingTransformer fresh(cfg, *w.vb);
  EXPECT_EQ(error_of([&] { fresh.reset_batch_idx(2, 2); }),
            "batch_idx 2 is out of bounds for last_reset_pos");
  // The failed call has still sized the list for a batch of 2, with both slots at 0.
  EXPECT_EQ(fresh.last_reset_pos(), (std::vector<uint64_t>{0, 0}));
}

TEST(StreamingTransformerTest, SinAndNonePositionalEmbeddings) {
  auto cfg = small_transformer_config();
  cfg.positional_embedding = PositionalEmbedding::None;
  FixtureWeights w;
  open_transformer_fixture(w, cfg);
  auto x = at::randn({1, 4, 16});
  StreamingTransformer none(cfg, *w.vb);
  EXPECT_TRUE(close(none.forward(x), reference_transformer(w.tensors, cfg, x, 6)));

  auto sin_cfg = cfg;
  sin_cfg.positional_embedding = PositionalEmbedding::Sin;
  StreamingTransformer sin(sin_cfg, *w.vb), sin_stepped(sin_cfg, *w.vb);
  // For width 16 the first eight columns hold cosines and the last eight sines, so column 8 is the
  // sine at the first frequency.
  auto table = sinusoidal_embedding(at::arange(4), 16, 10000);
  EXPECT_FLOAT_EQ(table[0][0].item<float>(), 1.0f);            // cos(0)
  EXPECT_FLOAT_EQ(table[0][8].item<float>(), 0.0f);            // sin(0)
  EXPECT_FLOAT_EQ(table[2][8].item<float>(), std::sin(2.0f));  // first frequency is 1
  // The sinusoidal mode is the plain stack on x + table, so the reference keeps the configuration
  // without rotation and gets the sum as its input.
  EXPECT_TRUE(close(sin.forward(x), reference_transformer(w.tensors, cfg, x + table, 6)));
  // Single steps must each add the row of their own stream position; adding row 0 every time would
  // fail here.
  EXPECT_TRUE(close(run_in_chunks(sin_stepped, x, ones(4)),
                    reference_transformer(w.tensors, cfg, x + table, 6)));
  StreamingTransformer sin_bf16(sin_cfg, *w.vb);
  EXPECT_THROW(sin_bf16.forward(x.to(at::kBFloat16)), Error);
}

TEST(StreamingTransformerTest, BFloat16RunsCloseToFloat) {
  for (auto norm : {NormKind::RmsNorm, NormKind::LayerNorm}) {
    auto cfg = small_transformer_config();
    cfg.norm = norm;
    FixtureWeights w;
    open_transformer_fixture(w, cfg);
    // Opens the same file again, so both instances have the same weights apart from the rounding
    // to bfloat16.
    auto bf16 = ModelWeights::open(w.dir.file("weights.safetensors"), at::kBFloat16, at::kCPU);
    StreamingTransformer f32(cfg, *w.vb), half(cfg, bf16);
    auto x = at::randn({1, 3, 16});
    auto y = half.forward(x.to(at::kBFloat16));
    EXPECT_EQ(y.scalar_type(), at::kBFloat16);
    // The tolerance is wide because bfloat16 keeps only 8 significant bits, an error of up to
    // about 0.4 % for each rounding, and these add up over the layers.
    EXPECT_TRUE(at::allclose(y.to(at::kFloat), f32.forward(x), 0.1, 0.1));
  }
}

TEST(ProjTransformerTest, ProjectionsOnlyForWidthsThatDiffer) {
  auto cfg = small_transformer_config();
  cfg.conv_layout = true;
  testing::WeightList list;
  // Input width 8 differs from the model's 16 and needs a projection; so does output 4, but output
  // 16 does not. The index in the name counts outputs, not projections, hence output_projs.1
  // without a 0.
  testing::add_proj_transformer_tensors(list, 8, {16, 4}, cfg, "");
  EXPECT_TRUE(list.contains("input_proj.weight"));
  EXPECT_FALSE(list.contains("output_projs.0.weight"));
  EXPECT_TRUE(list.contains("output_projs.1.weight"));
  FixtureWeights w;
  testing::open_fixture(w, list);
  ProjTransformer proj(8, {16, 4}, cfg, *w.vb);
  auto x = at::randn({2, 8, 3});  // (batch, channels, time)
  auto outs = proj.forward(x);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].sizes().vec(), (std::vector<int64_t>{2, 16, 3}));
  EXPECT_EQ(outs[1].sizes().vec(), (std::vector<int64_t>{2, 4, 3}));
  // Output 0 has no projection and is thus the bare transformer result, from which output 1 can be
  // recomputed. The matrix acts on channels, so they are moved last and back again.
  EXPECT_TRUE(close(
      outs[1],
      at::matmul(outs[0].transpose(1, 2), w.tensors["output_projs.1.weight"].t()).transpose(1, 2)));

  // Stepping gives the first output, in chunks, continuing the same stream.
  ProjTransformer stepped(8, {16, 4}, cfg, *w.vb);
  // An empty input gives an empty output and must leave the stream position alone.
  EXPECT_FALSE(stepped.step({}));
  EXPECT_EQ(stepped.transformer().current_position(), 0u);
  // Declarators are initialised from left to right, so `a` is run before `b` and the stream sees
  // its steps in order.
  auto a = stepped.step(StreamTensor(x.narrow(2, 0, 2))).value(),
       b = stepped.step(StreamTensor(x.narrow(2, 2, 1))).value();
  EXPECT_TRUE(close(at::cat({a, b}, 2), outs[0]));

  auto plain = cfg;
  plain.conv_layout = false;
  // The same store serves the (batch, time, channels) layout: only the order of dimensions
  // changes, not the weights.
  ProjTransformer time_major(8, {16}, plain, *w.vb);
  EXPECT_EQ(time_major.forward(at::randn({2, 3, 8}))[0].sizes().vec(),
            (std::vector<int64_t>{2, 3, 16}));
}

TEST(ProjTransformerTest, ResetSlotOutOfRangeOnAFreshStream) {
  auto cfg = small_transformer_config();
  testing::WeightList list;
  testing::add_proj_transformer_tensors(list, 16, {16}, cfg, "");
  FixtureWeights w;
  testing::open_fixture(w, list);
  ProjTransformer proj(16, {16}, cfg, *w.vb);
  // The check and its message come from the inner transformer, and as there, the failed call
  // leaves two slots at 0.
  EXPECT_EQ(error_of([&] { proj.reset_batch_idx(3, 2); }),
            "batch_idx 3 is out of bounds for last_reset_pos");
  EXPECT_EQ(proj.transformer().last_reset_pos(), (std::vector<uint64_t>{0, 0}));
}

}  // namespace
}  // namespace zorvi
