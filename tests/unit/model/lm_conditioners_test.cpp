/*
 * Checks that conditioners turn a string or a number into the tensor that the stored weights
 * imply. The fixture writes random weights for one lookup-table and one continuous conditioner to
 * a temporary file and opens it. Tests then build a provider from that file and recompute the
 * expected result from the same raw tensors. Error messages, the sharing of padding tensors and a
 * missing weight are covered as well.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "model/conditioners.h"
#include "base/error.h"
#include "model/testing/lm_weights.h"

namespace zorvi {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDModel = 16;

class ConditionersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value "a" is listed twice, at rows 0 and 3, to show which one the lookup keeps. The
    // embedding table has 5 rows for these 4 values.
    conds_["control"] = LutConfig{4, 6, {"a", "b", "a2", "a"}};
    conds_["delay"] = ContinuousAttributeConfig{6, 2.0f, 100.0f};
    testing::WeightList list;
    testing::add_conditioner_tensors(list, kDModel, conds_, "condition_provider");
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    path_ =
        fs::temp_directory_path() / ("zorvi-cond-" + std::to_string(::getpid()) + ".safetensors");
    testing::write_random_weights(path_, list, 11);
    vb_ = std::make_unique<ModelWeights>(ModelWeights::open(path_, at::kFloat, at::kCPU));
  }
  void TearDown() override { fs::remove(path_); }

  ConditionProvider provider() const {
    return ConditionProvider(kDModel, conds_, vb_->pp("condition_provider"));
  }
  // Reads the raw tensor under the provider's prefix, so expectations are computed independently
  // of the conditioner code.
  at::Tensor weight(const std::string& name, at::IntArrayRef shape) const {
    return vb_->get(shape, "condition_provider.conditioners." + name);
  }

  std::map<std::string, ConditionerConfig> conds_;
  fs::path path_;
  std::unique_ptr<ModelWeights> vb_;
};

TEST_F(ConditionersTest, LutSelectsTheValuesRowAndALaterDuplicateWins) {
  const auto p = provider();
  const at::Tensor embed = weight("control.embed.weight", {5, 6});
  const at::Tensor proj = weight("control.output_proj.weight", {kDModel, 6});
  struct Case {
    std::string value;
    int64_t row;
  };
  // "a" expects row 3, not 0: the later entry replaces the earlier one. "b" and "a2" keep their
  // list positions.
  for (const Case& c : {Case{"b", 1}, Case{"a2", 2}, Case{"a", 3}}) {
    const Condition cond = p.condition_str("control", c.value);
    ASSERT_EQ(cond.tensor.sizes(), (std::vector<int64_t>{1, 1, kDModel}));
    // A 16x6 projection times a 6-element row gives the 16 values of the condition.
    const at::Tensor expected = at::matmul(proj, embed[c.row]);
    EXPECT_TRUE(at::allclose(cond.tensor.reshape({-1}), expected, 1e-5, 1e-6)) << c.value;
  }
  EXPECT_EQ(p.condition_str("control", "b").debug_string().rfind("AddToInput", 0), 0u);
}

TEST_F(ConditionersTest, ContinuousAttributeIsAProjectedSinusoid) {
  const auto p = provider();
  const at::Tensor proj = weight("delay.output_proj.weight", {kDModel, 6});
  // v = 0: cosines are all 1, sines all 0.
  const at::Tensor zero = p.condition_f32("delay", 0.0f).tensor.reshape({-1});
  // The first three inputs are the cosines, so only the first three projection columns contribute,
  // each with weight 1.
  EXPECT_TRUE(at::allclose(zero, proj.narrow(1, 0, 3).sum(1), 1e-5, 1e-6));
  // v = 1.25 with scale 2: u = 2.5, frequencies 1, 1/10, 1/100 (max period 100, half 3).
  std::vector<float> e;
  // The order matters: three cosines, then three sines, each block from the highest frequency to
  // the lowest, to line up with the projection columns.
  for (double f : {1.0, 0.1, 0.01}) e.push_back(static_cast<float>(std::cos(2.5 * f)));
  for (double f : {1.0, 0.1, 0.01}) e.push_back(static_cast<float>(std::sin(2.5 * f)));
  const at::Tensor got = p.condition_f32("delay", 1.25f).tensor.reshape({-1});
  EXPECT_TRUE(at::allclose(got, at::matmul(proj, at::tensor(e)), 1e-4, 1e-5));
}

TEST_F(ConditionersTest, ErrorsNameTheConditionerOrValue) {
  const auto p = provider();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // A bad lookup value is reported by the value itself, while an unknown conditioner or a wrong
  // value type is reported by the conditioner's name.
  const Case cases[] = {
      {[&] { p.condition_str("control", "c"); }, "unknown value for lut conditioner 'c'"},
      {[&] { p.condition_str("delay", "x"); }, "cannot use conditioner with a str value delay"},
      {[&] { p.condition_str("nope", "x"); }, "unknown conditioner nope"},
      {[&] { p.condition_f32("nope", 1.0f); }, "unknown conditioner nope"},
      {[&] { p.padding_condition("nope"); }, "unknown conditioner nope"},
      {[&] { p.condition_f32("control", 1.0f); },
       "cannot use conditioner with a f32 value control"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ConditionersTest, PaddingIsTheStoredTensorShared) {
  const auto p = provider();
  for (const std::string name : {"control", "delay"}) {
    const at::Tensor a = p.padding_condition(name).tensor;
    // is_same compares tensor identity rather than contents, so returning a fresh copy on each
    // call would fail here.
    EXPECT_TRUE(a.is_same(p.padding_condition(name).tensor)) << name;
    EXPECT_TRUE(at::equal(a, weight(name + ".learnt_padding", {1, 1, kDModel}))) << name;
  }
}

TEST_F(ConditionersTest, MissingWeightFailsNamingIt) {
  testing::WeightList list;
  testing::add_conditioner_tensors(list, kDModel, conds_, "condition_provider");
  list.remove("condition_provider.conditioners.control.learnt_padding");
  const fs::path broken = path_.string() + ".broken";
  testing::write_random_weights(broken, list, 11);
  const auto vb = ModelWeights::open(broken, at::kFloat, at::kCPU);
  try {
    ConditionProvider(kDModel, conds_, vb.pp("condition_provider"));
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("condition_provider.conditioners.control.learnt_padding"),
              std::string::npos)
        << e.what();
  }
  // TearDown removes only path_, so this second file is deleted here.
  fs::remove(broken);
}

}  // namespace
}  // namespace zorvi
