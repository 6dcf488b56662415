/*
 * Drives a small random-weight model through its public calls and checks output shapes, input
 * handling, state separation, load errors and verbose printing. Many tests load one model, leave
 * it unstepped and copy it for each first step; since a copy has its own caches, the logits can be
 * compared bit for bit. Stepping the shared model itself would break those comparisons, which is
 * why it is held const.
 */
#include "model/lm.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "model/lm_verbose.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::SmallLmOptions;
using testing::TempWeights;

// One id per batch row for a single time step, shape {n, 1}; the tests here pass one row.
at::Tensor ids(std::vector<int64_t> values) {
  const auto n = static_cast<int64_t>(values.size());
  return at::tensor(values, at::kLong).view({n, 1});
}

struct LmFixture {
  explicit LmFixture(SmallLmOptions options)
      : cfg(testing::small_lm_config(options)), weights(testing::lm_tensor_list(cfg)) {}
  // Reads the weight file anew on each call; tests that need several equal models copy one result
  // instead.
  MultistreamLm make() const { return MultistreamLm(cfg, weights.open()); }
  // Must stay declared before `weights`: members are initialised in declaration order, and the
  // weight list is built from this config.
  LmConfig cfg;
  TempWeights weights;
};

const SmallLmOptions kEverything{.conditioners = true, .extra_heads = 2};

TEST(MultistreamLmTest, ForwardShapesAndExtraHeads) {
  LmFixture f(kEverything);
  MultistreamLm lm = f.make();
  EXPECT_EQ(lm.num_audio_inputs(), 4u);
  EXPECT_EQ(lm.num_slices(), 4u);
  ASSERT_NE(lm.condition_provider(), nullptr);
  // Mixes present and absent codebooks in one call. Audio id 20 sits just below 21, which the
  // out-of-range test expects to be refused.
  const LmOutput out =
      lm.forward(ids({3}), {ids({1}), ids({20}), std::nullopt, ids({0})}, nullptr, nullptr);
  EXPECT_EQ(out.logits.sizes(), (std::vector<int64_t>{1, 1, 32}));
  EXPECT_EQ(out.hidden.sizes(), (std::vector<int64_t>{1, 1, 16}));
  const auto heads = lm.run_extra_heads(out.hidden);
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) EXPECT_EQ(h.sizes(), (std::vector<int64_t>{1, 1, 3}));
}

TEST(MultistreamLmTest, AbsentAndSurplusAudioEntriesAddNothing) {
  LmFixture f({});
  // Copies of a never-stepped model start from empty caches, so each first step is comparable.
  const MultistreamLm pristine = f.make();
  auto first_step = [&](std::vector<std::optional<at::Tensor>> audio) {
    MultistreamLm lm = pristine;
    return lm.forward(ids({3}), std::move(audio), nullptr, nullptr).logits;
  };
  // One entry for a model with four audio inputs: the missing tail must count the same as explicit
  // nullopt entries.
  const at::Tensor short_list = first_step({ids({1})});
  EXPECT_TRUE(
      at::equal(first_step({ids({1}), std::nullopt, std::nullopt, std::nullopt}), short_list));
  const at::Tensor full = first_step({ids({1}), ids({2}), ids({3}), ids({4})});
  // The fifth entry has no matching input and must be ignored rather than refused.
  EXPECT_TRUE(at::equal(first_step({ids({1}), ids({2}), ids({3}), ids({4}), ids({5})}), full));
  // Guards the two equalities above, which would also hold if audio were ignored altogether.
  EXPECT_FALSE(at::equal(full, short_list));
}

TEST(MultistreamLmTest, CopiesShareWeightsAndKeepTheirOwnState) {
  LmFixture f({});
  const MultistreamLm pristine = f.make();
  MultistreamLm a = pristine;
  const at::Tensor a1 = a.forward(ids({3}), {ids({1})}, nullptr, nullptr).logits;
  const at::Tensor a2 = a.forward(ids({3}), {ids({1})}, nullptr, nullptr).logits;
  EXPECT_FALSE(at::equal(a1, a2));  // the second step sees the first in its cache
  MultistreamLm b = pristine;
  // This copy is taken after `a` has stepped twice, so equality with `a1` shows that those steps
  // did not leak into `pristine`.
  EXPECT_TRUE(at::equal(b.forward(ids({3}), {ids({1})}, nullptr, nullptr).logits, a1));
  a.reset_state();
  // After a reset the used copy must repeat its first step exactly, with nothing left from the two
  // earlier ones.
  EXPECT_TRUE(at::equal(a.forward(ids({3}), {ids({1})}, nullptr, nullptr).logits, a1));
}

TEST(MultistreamLmTest, ConditionIsAddedToTheInput) {
  LmFixture f(kEverything);
  const MultistreamLm pristine = f.make();
  const Condition cond = pristine.condition_provider()->condition_str("control", "also_good");
  MultistreamLm with = pristine, without = pristine;
  const at::Tensor a = with.forward(ids({3}), {}, &cond, nullptr).logits;
  const at::Tensor b = without.forward(ids({3}), {}, nullptr, nullptr).logits;
  EXPECT_FALSE(at::equal(a, b));
  // Without text ids the input starts from zeros; a condition of zeros changes nothing.
  MultistreamLm c = pristine, d = pristine;
  // The last dimension matches the model's hidden width of 16, so the condition can be added to
  // the input.
  const Condition zero{at::zeros({1, 1, 16})};
  EXPECT_TRUE(at::equal(c.forward(std::nullopt, {}, &zero, nullptr).logits,
                        d.forward(std::nullopt, {}, nullptr, nullptr).logits));
}

TEST(MultistreamLmTest, OutOfRangeIdsAreRefusedBeforeLookup) {
  LmFixture f({});
  MultistreamLm lm = f.make();
  // Text id 32 is still valid input, being the start token in the generation tests, although the
  // logits cover only 0 to 31; 33 is the first one refused.
  EXPECT_THROW(lm.forward(ids({33}), {}, nullptr, nullptr), std::exception);
  EXPECT_THROW(lm.forward(ids({3}), {ids({21})}, nullptr, nullptr), std::exception);
  EXPECT_THROW(lm.forward(ids({-1}), {}, nullptr, nullptr), std::exception);
}

TEST(MultistreamLmTest, WithoutDepthTransformerSamplingGivesNothing) {
  LmFixture f({.depformer_slices = 0});
  MultistreamLm lm = f.make();
  // Zero slices are reported as nullopt, not as 0, and sampling likewise gives nullopt rather than
  // an empty vector.
  EXPECT_EQ(lm.num_slices(), std::nullopt);
  const LmOutput out = lm.forward(ids({3}), {}, nullptr, nullptr);
  TokenSampler s(0, SamplingMode::greedy());
  EXPECT_EQ(lm.sample_audio(out.hidden, 3, {}, s), std::nullopt);
  EXPECT_EQ(lm.sample_audio_cfg(out.hidden, 2.0, 3, {}, s), std::nullopt);
}

TEST(MultistreamLmTest, MissingTensorFailsNamingIt) {
  const LmConfig cfg = testing::small_lm_config(kEverything);
  for (const char* name :
       {"text_emb.weight", "emb.2.weight", "out_norm.alpha", "depformer.1.linear_out.weight",
        "extra_heads.1.weight", "condition_provider.conditioners.delay.learnt_padding",
        "transformer.layers.1.norm1.alpha"}) {
    // Rebuilt for each name, so exactly one tensor is missing at a time.
    auto list = testing::lm_tensor_list(cfg);
    // Catches a stale name here, before it could be mistaken for a loading problem.
    ASSERT_TRUE(list.contains(name)) << name;
    list.remove(name);
    TempWeights w(list);
    // A plain throw check would not do, because the message has to contain the tensor's name.
    try {
      MultistreamLm lm(cfg, w.open());
      ADD_FAILURE() << "loaded without " << name;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(MultistreamLmTest, VerboseValueRule) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
  };
  // Only the exact text "0" switches it off, so "00" switches it on. The last two values differ in
  // encoding: a lone 0xff byte is not valid UTF-8 and counts as off, while the second is valid and
  // counts as on.
  const Case cases[] = {{std::nullopt, false}, {"", false},   {"0", false},    {"00", true},
                        {"1", true},           {"yes", true}, {"\xff", false}, {"h\xc3\xa9", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(verbose_value_enabled(c.value), c.enabled) << (c.value ? *c.value : "unset");
  }
}

TEST(MultistreamLmTest, VerbosePrintsIdsAndLogitsFromAThreadThatSawTheVariable) {
  LmFixture f({.cross_attention = true});
  const MultistreamLm pristine = f.make();
  const at::Tensor source = at::zeros({1, 3, 8});
  ::setenv("YENO_VERBOSE", "1", 1);
  std::string printed_forward, printed_cross, printed_sampling, printed_quiet;
  // A new thread is used so that nothing this thread saw of the variable earlier can matter. It is
  // joined before the variable is unset, so the setting holds for the whole body.
  std::thread([&] {
    MultistreamLm lm = pristine;
    ::testing::internal::CaptureStdout();
    // Capture begins after the model is copied, so the text holds just this call's output.
    lm.forward(ids({3}), {ids({1}), std::nullopt}, nullptr, nullptr);
    printed_forward = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    const LmOutput out = lm.forward_cross(std::nullopt, {std::nullopt}, source, nullptr, nullptr);
    printed_cross = ::testing::internal::GetCapturedStdout();
    TokenSampler s(0, SamplingMode::greedy());
    ::testing::internal::CaptureStdout();
    // Samples from the hidden state of the cross call; the model's four slices should print one
    // logits block each.
    lm.sample_audio(out.hidden, 3, {}, s);
    printed_sampling = ::testing::internal::GetCapturedStdout();
  }).join();
  ::unsetenv("YENO_VERBOSE");
  // `rfind` with position 0 tests for a prefix; the logits that follow depend on the random
  // weights and are left unchecked.
  EXPECT_EQ(printed_forward.rfind("text_ids [3]\naudio_ids  [1] none\nlogits:\n", 0), 0u)
      << printed_forward;
  EXPECT_EQ(printed_cross, "text_ids none\naudio_ids  none\n");  // ids only, no logits
  for (int k = 0; k < 4; ++k) {
    EXPECT_NE(printed_sampling.find(" logits " + std::to_string(k) + ":\n"), std::string::npos)
        << printed_sampling;
  }
  EXPECT_EQ(printed_sampling.rfind("sampled ", 0), 0u);
  std::thread([&] {
    MultistreamLm lm = pristine;
    ::testing::internal::CaptureStdout();
    lm.forward(ids({3}), {}, nullptr, nullptr);
    printed_quiet = ::testing::internal::GetCapturedStdout();
  }).join();
  EXPECT_EQ(printed_quiet, "");  // a thread that never saw the variable prints nothing
}

}  // namespace
}  // namespace zorvi
