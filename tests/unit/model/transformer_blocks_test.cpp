// Norms, feed-forward, cross-attention and its gates, and the loader's accepted weight layouts.
#include <gtest/gtest.h>

#include "model/attention.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/layers.h"
#include "model/transformer.h"
#include "transformer_fixture.h"

namespace zorvi {
namespace {

using testing::error_of;
using testing::FixtureWeights;
using testing::small_transformer_config;
using testing::TempDir;

// Writes the given tensors to one file in the scratch directory and reopens it as float weights on
// the CPU, so the tests go through the real loader. The file name is fixed, so a second call with
// the same `dir` would write over the first; each test here has its own directory and calls this
// once.
ModelWeights store(const TempDir& dir,
                   const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  auto p = dir.file("w.safetensors");
  write_safetensors(p, tensors);
  return ModelWeights::open(p, at::kFloat, at::kCPU);
}

// The middle row is two thirds of 3000. The first row is not two thirds of 4096, which would be
// 2730, but 11 * 1024 / 4 = 2816. In the last row 11 * 6 / 4 = 16.5 has to be cut to 16, which is
// also two thirds of 24.
TEST(FeedForwardTest, GatedHiddenWidth) {
  struct Case {
    uint64_t d, ff;
    int64_t hidden;
  };
  for (auto c : {Case{1024, 4096, 2816}, Case{512, 3000, 2000}, Case{6, 24, 16}}) {
    TransformerConfig cfg;
    cfg.d_model = c.d;
    cfg.dim_feedforward = c.ff;
    EXPECT_EQ(gated_hidden_dim(cfg), c.hidden) << c.d << " " << c.ff;
  }
}

// linear_in yields two halves that are multiplied together. With weight and bias of the value half
// at zero the product is zero for any input, so linear_out has nothing to add to its bias. The
// random gate half and the scaled-up input show that neither leaks through.
TEST(FeedForwardTest, GatedBlockWithZeroValuesGivesTheOutputBias) {
  TempDir dir;
  auto cfg = small_transformer_config();  // d 16, ff 64 -> hidden 42
  cfg.bias_ff = true;
  // Taken from the function under test, so the tensors below always have the width the loader asks
  // for.
  const int64_t hidden = gated_hidden_dim(cfg);
  // Weights are stored as (outputs, inputs), so the two halves lie one after the other along
  // dimension 0 of a single matrix.
  auto in_w = at::randn({2 * hidden, 16}), in_b = at::randn({2 * hidden});
  in_w.narrow(0, hidden, hidden).zero_();  // value half
  in_b.narrow(0, hidden, hidden).zero_();
  auto out_b = at::randn({16});
  auto vb = store(dir, {{"gating.linear_in.weight", in_w},
                        {"gating.linear_in.bias", in_b},
                        {"gating.linear_out.weight", at::randn({16, hidden})},
                        {"gating.linear_out.bias", out_b}});
  FeedForward ff(cfg, vb);
  auto y = ff.forward(at::randn({2, 3, 16}) * 10);
  EXPECT_TRUE(at::allclose(y, out_b.expand({2, 3, 16})));
  // The block takes (batch, time, width); a tensor without the batch dimension is refused, not
  // broadcast.
  EXPECT_THROW(ff.forward(at::randn({3, 16})), Error);
}

TEST(FeedForwardTest, PlainBlockIsLinearGeluLinear) {
  TempDir dir;
  auto cfg = small_transformer_config();
  // Without gating the block reads linear1 and linear2 instead of the gating.* names.
  cfg.gating.reset();
  auto w1 = at::randn({64, 16}), w2 = at::randn({16, 64});
  FeedForward ff(cfg, store(dir, {{"linear1.weight", w1},
                                  {"linear2.weight", w2}}));  // bias_ff false: no biases read
  auto x = at::randn({1, 2, 16});
  // The stored matrix is (outputs, inputs), so multiplying from the right of x needs its
  // transpose.
  auto h = at::matmul(x, w1.t());
  // The activation is spelled out as the erf form of GELU, h * (1 + erf(h / sqrt(2))) / 2, so the
  // expectation does not lean on a library GELU and its choice of approximation.
  EXPECT_TRUE(at::allclose(
      ff.forward(x), at::matmul(h * (1 + at::erf(h / std::sqrt(2.0))) / 2, w2.t()), 1e-4, 1e-4));
}

TEST(NormTest, LayerAndRmsNorm) {
  TempDir dir;
  // Scale 2 under "alpha" and 3 under "weight" differ on purpose: the factor in the output tells
  // which tensor was read.
  auto alpha = at::full({1, 1, 4}, 2.0f), weight = at::full({4}, 3.0f), bias = at::full({4}, 0.5f);
  auto vb = store(dir, {{"both.alpha", alpha},
                        {"both.weight", weight},
                        {"both.bias", bias},
                        {"plain.weight", weight},
                        {"plain.bias", bias},
                        {"nobias.alpha", alpha},
                        {"nobias.weight", weight},
                        {"rms.alpha", alpha}});
  auto x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 1, 4});
  // The mean of 1, 2, 3, 4 is 2.5 and the variance, divided by n and not n - 1, is (2.25 + 0.25 +
  // 0.25 + 2.25) / 4 = 1.25. The epsilon belongs inside the root.
  auto normed = (x - 2.5) / std::sqrt(1.25 + 1e-5);
  // "alpha" wins over "weight" when both are there.
  EXPECT_TRUE(at::allclose(Norm::make(4, NormKind::LayerNorm, vb.pp("both")).forward(x),
                           normed * 2 + 0.5, 1e-5, 1e-5));
  // With no "alpha" in the view the loader falls back to "weight", hence the factor 3.
  EXPECT_TRUE(at::allclose(Norm::make(4, NormKind::LayerNorm, vb.pp("plain")).forward(x),
                           normed * 3 + 0.5, 1e-5, 1e-5));
  // Layer norm needs its bias even when both names of the scale are there, and the message has to
  // carry the path of the tensor that was not found.
  EXPECT_NE(
      error_of([&] { Norm::make(4, NormKind::LayerNorm, vb.pp("nobias")); }).find("nobias.bias"),
      std::string::npos);
  auto rms = Norm::make(4, NormKind::RmsNorm, vb.pp("rms"));
  // RMS norm subtracts no mean and adds no bias: the squares 1 + 4 + 9 + 16 have the mean 7.5, and
  // alpha doubles the quotient.
  EXPECT_TRUE(at::allclose(rms.forward(x), x / std::sqrt(7.5) * 2, 1e-5, 1e-5));
  // An all-zero row has a mean square of 0; the output must be exactly 0 and not the NaN of 0 / 0.
  EXPECT_TRUE(at::equal(rms.forward(at::zeros({1, 1, 4})), at::zeros({1, 1, 4})));
  EXPECT_THROW(rms.forward(at::zeros({1, 1, 5})), Error);
}

// A `source_dim` of 0 stands for a source as wide as the model, so only tests with another source
// width pass one.
TransformerConfig cross_config(CrossAttentionGating gating, uint64_t source_dim = 0) {
  auto cfg = small_transformer_config();
  cfg.cross_attention = CrossAttentionConfig{gating, NormKind::LayerNorm, source_dim};
  return cfg;
}

// The constant sigmoid gate is sigmoid(alpha - 4): alpha 4 gives 0.5 and alpha 0 gives 1 / (1 +
// e^4), about 0.018. The tanh gate has no such offset. In the conditional modes all weights are
// zero, so the gate comes from the offset alone: 0.018 with the fixed one, sigmoid(0) = 0.5 when a
// learnt bias of zero replaces it, and tanh(0) = 0.
TEST(CrossAttentionGateTest, WorkedExamples) {
  TempDir dir;
  using G = CrossAttentionGating;
  // One "cond" view serves all four conditional modes; its hidden width of 2 is the model width 16
  // / 8. No tensor lies under "none", because the ungated mode must load without reading one.
  auto vb = store(dir, {{"four.alpha", at::full({1, 1, 1}, 4.0f)},
                        {"zero.alpha", at::zeros({1, 1, 1})},
                        {"tanh.alpha", at::full({1, 1, 1}, 0.5f)},
                        {"cond.alpha.0.weight", at::zeros({2, 16})},
                        {"cond.alpha.2.weight", at::zeros({16, 2})},
                        {"cond.alpha.2.bias", at::zeros({16})}});
  auto x = at::full({1, 2, 16}, 3.0f);
  struct Case {
    G gating;
    const char* view;
    float gate;
  };
  const Case cases[] = {
      {G::Normal, "none", 1.0f},
      {G::ConstantGatedSigmoid, "four", 0.5f},
      {G::ConstantGatedSigmoid, "zero", 1.0f / (1.0f + std::exp(4.0f))},
      {G::ConstantGatedTanh, "tanh", std::tanh(0.5f)},
      {G::ConditionalGatedSigmoid, "cond", 1.0f / (1.0f + std::exp(4.0f))},
      {G::ConditionalGatedSigmoidLearnableBias, "cond", 0.5f},
      {G::ConditionalGatedTanh, "cond", 0.0f},
      {G::ConditionalGatedTanhLearnableBias, "cond", 0.0f},
  };
  for (const auto& c : cases) {
    CrossAttentionGate gate(cross_config(c.gating), vb.pp(c.view));
    // The mode number is printed because the four conditional cases share a view name.
    EXPECT_TRUE(at::allclose(gate.apply(x), x * c.gate, 1e-5, 1e-6)) << static_cast<int>(c.gating);
  }
  // A gate cannot be built from a configuration that has no cross-attention, whatever the store
  // holds.
  EXPECT_EQ(error_of([&] { CrossAttentionGate(small_transformer_config(), vb); }),
            "no cross-attention specified");
}

// Rounding 128.75 up would make the loader ask for 129 rows and refuse these tensors. The store
// also holds no biases, so this mode has to load without them.
TEST(CrossAttentionGateTest, ConditionalHiddenWidthIsAnEighthFloored) {
  TempDir dir;
  auto cfg = cross_config(CrossAttentionGating::ConditionalGatedTanh);
  cfg.d_model = 1030;  // 128.75 -> 128
  auto vb = store(dir, {{"alpha.0.weight", at::zeros({128, 1030})},
                        {"alpha.2.weight", at::zeros({1030, 128})}});
  EXPECT_NO_THROW(CrossAttentionGate(cfg, vb));
}

// With a single source position the softmax has one entry, which is 1 for any query. Every output
// position is therefore the same projected value times the gate, and neither the queries nor the
// key half of the matrix can change the result.
TEST(CrossAttentionTest, SingleSourcePositionGivesTheProjectedValue) {
  TempDir dir;
  auto cfg = cross_config(CrossAttentionGating::ConstantGatedSigmoid, 12);
  // The key-value matrix maps the source width 12 to 32 outputs: rows 0 to 15 make the keys, rows
  // 16 to 31 the values.
  auto wq = at::randn({16, 16}), wkv = at::randn({32, 12}), wo = at::randn({16, 16});
  auto vb = store(dir, {{"in_proj_weight_q", wq},
                        {"in_proj_weight_kv", wkv},
                        {"out_proj.weight", wo},
                        {"gate.alpha", at::full({1, 1, 1}, 4.0f)}});
  MultiHeadCrossAttention attn(cfg, vb);
  auto source = at::randn({2, 1, 12});
  auto y = attn.forward(at::randn({2, 3, 16}), source);
  auto value = at::matmul(source, wkv.narrow(0, 16, 16).t());  // (2, 1, 16): the value half
  // An alpha of 4 gives sigmoid(4 - 4) = 0.5, the factor here. The one value row is expanded over
  // the three query positions.
  EXPECT_TRUE(at::allclose(y, (at::matmul(value, wo.t()) * 0.5).expand({2, 3, 16}), 1e-4, 1e-4));
  // A source batch of 1 could broadcast over 2 streams, so this has to be refused explicitly.
  EXPECT_THROW(attn.forward(at::randn({2, 3, 16}), at::randn({1, 1, 12})),
               Error);  // batch mismatch
  // Any exception type will do here, as the test does not fix which layer notices the wrong width.
  EXPECT_THROW(attn.forward(at::randn({2, 3, 16}), at::randn({2, 1, 16})),
               std::exception);  // width mismatch
}

// Keys and values are kept per source tensor: the same tensor again reuses them, another one
// (even of the same shape) is projected for itself.
TEST(CrossAttentionTest, EachSourceTensorGetsItsOwnProjection) {
  TempDir dir;
  auto cfg = cross_config(CrossAttentionGating::Normal, 12);
  auto vb = store(dir, {{"in_proj_weight_q", at::randn({16, 16})},
                        {"in_proj_weight_kv", at::randn({32, 12})},
                        {"out_proj.weight", at::randn({16, 16})}});
  const auto xs = at::randn({1, 2, 16});
  const auto first = at::randn({1, 5, 12}), second = at::randn({1, 5, 12});
  // `fresh` only ever sees the first source, and the second reference comes from an instance of
  // its own, so neither expectation can be touched by keys and values kept from another source.
  MultiHeadCrossAttention fresh(cfg, vb), reused(cfg, vb);
  const auto want_first = fresh.forward(xs, first);
  const auto want_second = MultiHeadCrossAttention(cfg, vb).forward(xs, second);
  // The order covers each path: first projection, reuse, replacement by another source, and return
  // to the earlier one. Keeping stale keys would fail at the third call or the fourth.
  EXPECT_TRUE(at::equal(reused.forward(xs, first), want_first));
  EXPECT_TRUE(at::equal(reused.forward(xs, first), want_first));
  EXPECT_TRUE(at::equal(reused.forward(xs, second), want_second));
  EXPECT_TRUE(at::equal(reused.forward(xs, first), want_first));
}

// The packed matrix has 48 = 3 * 16 rows for query, key and value. When it is present the split
// names must not be touched: the 7 x 7 tensor would fail the shape check if it were read.
TEST(CrossAttentionTest, PackedFormWinsAndSplitFormNeedsTheConfig) {
  TempDir dir;
  auto cfg = cross_config(CrossAttentionGating::Normal);
  auto packed = at::randn({48, 16});
  auto vb = store(dir, {{"in_proj_weight", packed},
                        {"in_proj_weight_q", at::randn({16, 16})},
                        {"in_proj_weight_kv", at::randn({7, 7})},
                        {"out_proj.weight", at::eye(16)},
                        {"split.in_proj_weight_q", at::randn({16, 16})},
                        {"split.in_proj_weight_kv", at::randn({32, 16})},
                        {"split.out_proj.weight", at::eye(16)}});
  MultiHeadCrossAttention attn(cfg, vb);  // the mis-shaped split tensors are never read
  auto source = at::randn({1, 1, 16});
  // Rows 32 to 47 are the value part. One source position gives it the weight 1 and the output
  // projection is the identity, so the value comes out unchanged.
  auto value = at::matmul(source, packed.narrow(0, 32, 16).t());
  EXPECT_TRUE(at::allclose(attn.forward(at::randn({1, 2, 16}), source), value.expand({1, 2, 16}),
                           1e-4, 1e-4));
  // The "split" tensors are well shaped, so only the absent cross-attention configuration can
  // cause this error.
  EXPECT_EQ(error_of([&] { MultiHeadCrossAttention(small_transformer_config(), vb.pp("split")); }),
            "cfg.cross_attention is None in cross_attention module");
}

// Every accepted layout loads, runs, and (with cross-attention) listens to the source.
TEST(TransformerLoaderTest, WeightNameVariants) {
  using G = CrossAttentionGating;
  struct Case {
    const char* what;
    std::function<void(TransformerConfig&)> change;
    // Set by position in the cases: the first flag stores the layer-norm scale as "alpha", the
    // second stores the cross-attention projection as one packed matrix.
    testing::TransformerTensorOptions options;
    std::vector<std::string> absent;  // names the layout must not contain
  };
  const Case cases[] = {
      {"rms, gated, layer scale",
       [](TransformerConfig&) {},
       {},
       {"layers.0.self_attn.in_proj_bias"}},
      {"layer norm weight",
       [](TransformerConfig& c) { c.norm = NormKind::LayerNorm; },
       {},
       {"layers.0.norm1.alpha"}},
      {"layer norm alpha",
       [](TransformerConfig& c) { c.norm = NormKind::LayerNorm; },
       {true, false},
       {"layers.0.norm1.weight"}},
      {"biases", [](TransformerConfig& c) { c.bias_attn = c.bias_ff = true; }, {}, {}},
      {"plain ff, no layer scale",
       [](TransformerConfig& c) {
         // Dropping both options changes which names are stored, so the case also checks that
         // neither the layer scales nor the gating matrices are in the list.
         c.gating.reset();
         c.layer_scale.reset();
       },
       {},
       {"layers.0.layer_scale_1.scale", "layers.0.gating.linear_in.weight"}},
      {"kv repeat 2 loads", [](TransformerConfig& c) { c.kv_repeat = 2; }, {}, {}},
      {"cross split",
       [](TransformerConfig& c) {
         c.cross_attention = CrossAttentionConfig{G::Normal, NormKind::LayerNorm, 0};
       },
       {},
       {}},
      {"cross packed",
       [](TransformerConfig& c) {
         c.cross_attention = CrossAttentionConfig{G::ConstantGatedTanh, NormKind::RmsNorm, 0};
       },
       {false, true},
       {"layers.0.cross_attention.in_proj_weight_q"}},
      {"cross source width and learnt bias",
       [](TransformerConfig& c) {
         c.bias_attn = true;
         c.cross_attention =
             CrossAttentionConfig{G::ConditionalGatedSigmoidLearnableBias, NormKind::LayerNorm, 12};
       },
       {},
       {}},
      {"shared cross",
       [](TransformerConfig& c) {
         // With sharing, layer 1 has no cross-attention projections of its own in the store, so
         // building it must not ask for them.
         c.shared_cross_attn = true;
         c.cross_attention = CrossAttentionConfig{G::ConditionalGatedTanh, NormKind::LayerNorm, 0};
       },
       {},
       {"layers.1.cross_attention.in_proj_weight_q", "layers.1.cross_attention.out_proj.weight"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = small_transformer_config();
    c.change(cfg);
    testing::WeightList list;
    testing::add_transformer_tensors(list, cfg, "transformer", c.options);
    // Checks the test data itself: if the list still held the other name, the case would pass
    // without exercising the layout it is named after.
    for (const auto& name : c.absent) EXPECT_FALSE(list.contains("transformer." + name)) << name;
    FixtureWeights w;
    testing::open_fixture(w, list);
    StreamingTransformer tr(cfg, w.vb->pp("transformer"));
    // A kv_repeat other than 1 can be loaded but not run, as the forward pass refuses it; the case
    // ends once the constructor has succeeded.
    if (cfg.kv_repeat != 1) continue;
    auto x = at::randn({2, 3, 16});
    if (!cfg.cross_attention) {
      EXPECT_TRUE(tr.forward(x).isfinite().all().item<bool>());
      continue;
    }
    // A configured width of 0 means the model width, 16 here.
    const int64_t source_dim =
        cfg.cross_attention->dim ? static_cast<int64_t>(cfg.cross_attention->dim) : 16;
    // A second instance is needed because `tr` moves on by three positions in its forward; running
    // x through it again would continue that stream instead of starting at 0.
    StreamingTransformer without(cfg, w.vb->pp("transformer"));
    auto y = tr.forward(x, at::randn({2, 4, source_dim}));
    EXPECT_TRUE(y.isfinite().all().item<bool>());
    EXPECT_FALSE(at::allclose(y, without.forward(x)));  // no source: the branch is skipped
  }
}

// Each case damages one tensor of an otherwise complete list and expects the constructor itself to
// fail, so a bad file is noticed before any forward pass.
TEST(TransformerLoaderTest, ErrorsNameTheTensor) {
  auto cfg = small_transformer_config();
  struct Case {
    std::function<void(testing::WeightList&)> damage;
    std::string expect;
  };
  const Case cases[] = {
      {[](auto& l) { l.remove("layers.1.norm2.alpha"); }, "layers.1.norm2.alpha"},
      {[](auto& l) {
         // The attention projection packs query, key and value, hence 48 = 3 * 16 rows; the
         // message has to state both shapes.
         l.reshape("layers.0.self_attn.in_proj_weight", {40, 16});
       },
       "layers.0.self_attn.in_proj_weight: expected [48, 16], found [40, 16]"},
      {[](auto& l) { l.remove("layers.0.layer_scale_2.scale"); }, "layers.0.layer_scale_2.scale"},
      {[](auto& l) {
         // Only the name is expected here, so the case does not depend on the hidden width of the
         // gated block.
         l.reshape("layers.1.gating.linear_out.weight", {16, 40});
       },
       "layers.1.gating.linear_out.weight"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that damage does not pile up from one to the next.
    testing::WeightList list;
    testing::add_transformer_tensors(list, cfg, "");
    c.damage(list);
    FixtureWeights w;
    testing::open_fixture(w, list);
    auto msg = error_of([&] { StreamingTransformer(cfg, *w.vb); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace zorvi
