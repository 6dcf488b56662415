/*
 * Writes small safetensors files into a temporary directory, opens them as a weight store and
 * checks name lookup, shape checks and dtype conversion. Linear and embedding layers are then
 * built from such stores and compared with the same arithmetic done directly on the tensors. The
 * last test covers the generator of random weights, whose values must depend only on tensor name,
 * shape and seed.
 */
#include "model/weights.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/testing/random_weights.h"
#include "temp_dir.h"

namespace zorvi {
namespace {

using testing::error_of;
using testing::TempDir;

// The file name is fixed, so a second call with the same directory overwrites the tensors of the
// first. The dtype is what the store hands out, whatever type the file holds.
ModelWeights store_of(const TempDir& dir,
                      const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      at::ScalarType dtype = at::kFloat) {
  auto p = dir.file("w.safetensors");
  write_safetensors(p, tensors);
  return ModelWeights::open(p, dtype, at::kCPU);
}

TEST(ModelWeightsTest, PrefixesBuildDottedNames) {
  TempDir dir;
  auto vb = store_of(dir, {{"emb.0.weight", at::ones({2})}, {"weight", at::zeros({2})}});
  EXPECT_TRUE(
      at::equal(vb.push_prefix("emb").push_prefix(uint64_t{0}).get({2}, "weight"), at::ones({2})));
  EXPECT_TRUE(at::equal(vb.get({2}, "weight"), at::zeros({2})));
  EXPECT_EQ(vb.pp("a").pp(12).full_name("b"), "a.12.b");
  EXPECT_TRUE(vb.pp("emb").pp(0).contains_tensor("weight"));
  EXPECT_FALSE(vb.pp("emb").pp(1).contains_tensor("weight"));
  // "emb.0" is only a prefix of a stored name, and a prefix does not count as a tensor.
  EXPECT_FALSE(vb.pp("emb").contains_tensor("0"));
}

TEST(ModelWeightsTest, ErrorsNameTheTensorAndBothShapes) {
  TempDir dir;
  auto vb = store_of(dir, {{"l.weight", at::ones({3, 2})}});
  auto missing = error_of([&] { vb.pp("l").get({3}, "bias"); });
  EXPECT_NE(missing.find("cannot find tensor l.bias"), std::string::npos) << missing;
  // The requested shape has the same six elements as the stored one, yet it is refused: the store
  // neither transposes nor reshapes to make a request fit.
  auto shape = error_of([&] { vb.pp("l").get({2, 3}, "weight"); });
  EXPECT_NE(shape.find("l.weight"), std::string::npos) << shape;
  EXPECT_NE(shape.find("expected [2, 3], found [3, 2]"), std::string::npos) << shape;
  // ModelLinear with a bias on a store without one names the missing tensor.
  auto bias = error_of([&] { ModelLinear(2, 3, true, vb.pp("l")); });
  EXPECT_NE(bias.find("l.bias"), std::string::npos) << bias;
}

TEST(ModelWeightsTest, StoreConvertsToItsDtype) {
  TempDir dir;
  auto vb = store_of(dir, {{"w", at::full({2}, 1.5)}}, at::kBFloat16);
  auto w = vb.get({2}, "w");
  EXPECT_EQ(w.scalar_type(), at::kBFloat16);
  EXPECT_EQ(vb.dtype(), at::kBFloat16);
}

TEST(ModelLinearTest, MatchesReferenceForEveryInputRank) {
  TempDir dir;
  auto w = at::randn({5, 4}), b = at::randn({5});
  auto vb = store_of(dir, {{"weight", w}, {"bias", b}});
  // Both layers read the same store. The one built without a bias must ignore the bias tensor that
  // is present there.
  ModelLinear with_bias(4, 5, true, vb), without(4, 5, false, vb);
  // One to four rows take matrix-vector products, more rows the library's linear.
  for (auto shape :
       std::vector<std::vector<int64_t>>{{1, 4}, {1, 1, 4}, {3, 4}, {2, 3, 4}, {2, 1, 1, 4}}) {
    auto x = at::randn(shape);
    // The weight is stored as outputs by inputs, [5, 4], so rows of four features are multiplied
    // by its transpose.
    auto want = at::matmul(x, w.t());
    EXPECT_TRUE(at::allclose(without.forward(x), want, 1e-5, 1e-5));
    EXPECT_TRUE(at::allclose(with_bias.forward(x), want + b, 1e-5, 1e-5));
    auto out_shape = shape;
    // Only the last dimension changes, from 4 inputs to 5 outputs; the leading dimensions must
    // survive any flattening done inside.
    out_shape.back() = 5;
    EXPECT_EQ(with_bias.forward(x).sizes().vec(), out_shape);
  }
  EXPECT_THROW(with_bias.forward(at::randn({2, 3})), std::exception);
}

TEST(ModelEmbeddingTest, LooksUpRowsWithOptionalLowRank) {
  TempDir dir;
  // The low-rank form stores 3 numbers per id and a matrix of shape [8, 3] that expands them to
  // the full width of 8.
  auto table = at::randn({6, 3}), low = at::randn({8, 3});
  auto vb = store_of(
      dir,
      {{"plain.weight", at::randn({6, 8})}, {"lr.weight", table}, {"lr.low_rank.weight", low}});
  ModelEmbedding plain(6, 8, std::nullopt, vb.pp("plain"));
  auto ids = at::tensor({int64_t{2}, int64_t{5}}).view({2, 1});
  EXPECT_EQ(plain.forward(ids).sizes().vec(), (std::vector<int64_t>{2, 1, 8}));

  ModelEmbedding lr(6, 8, 3, vb.pp("lr"));
  auto got = lr.forward(ids);
  EXPECT_EQ(got.sizes().vec(), (std::vector<int64_t>{2, 1, 8}));
  // Position [1][0] holds id 5, so the expected vector is the [8, 3] matrix times row 5 of the
  // small table.
  EXPECT_TRUE(at::allclose(got[1][0], at::matmul(low, table[5]), 1e-5, 1e-5));

  const uint32_t grid[] = {1, 5, 0, 3};
  EXPECT_EQ(plain.forward(token_ids_tensor(grid, {2, 2}, at::kCPU)).sizes().vec(),
            (std::vector<int64_t>{2, 2, 8}));
  // The table has six rows, so ids 0 to 5 are valid and 6 is the first one outside.
  auto oob = error_of([&] { plain.forward(at::tensor({int64_t{6}})); });
  EXPECT_NE(oob.find("embedding id 6 is out of range"), std::string::npos) << oob;

  // One id from the host: the same row as through an id tensor, bounds checked.
  for (const auto* table_of : {&plain, &lr}) {
    // A single row keeps batch and step dimensions of size 1, so it can stand in for the result of
    // a [1, 1] id tensor. The refused ids include -1, which must not wrap round to the last row.
    const auto row = table_of->row(5);
    EXPECT_EQ(row.sizes().vec(), (std::vector<int64_t>{1, 1, 8}));
    EXPECT_TRUE(
        at::allclose(row, table_of->forward(at::tensor({int64_t{5}}).view({1, 1})), 1e-6, 1e-6));
    for (const int64_t id : {int64_t{6}, int64_t{-1}})
      EXPECT_NE(error_of([&] { table_of->row(id); }).find("out of range"), std::string::npos);
  }
  // Four ids cannot fill a shape of three, and the mismatch is an error rather than a silent cut.
  EXPECT_THROW(token_ids_tensor(grid, {3}, at::kCPU), Error);
}

// A sum of lookups gives what the chain of lookups and adds gives, bit for bit: f32 and bf16
// tables (each partial sum rounded), a low-rank table among them (the chain itself), ids of
// another shape; an id outside its table named as the lookup names it.
TEST(ModelEmbeddingTest, SummedLookupsEqualTheChainOfAdds) {
  TempDir dir;
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dtype));
    auto vb = store_of(dir,
                       {{"a.weight", at::randn({9, 40})},
                        {"b.weight", at::randn({5, 40})},
                        {"c.weight", at::randn({7, 40})},
                        {"lr.weight", at::randn({5, 3})},
                        {"lr.low_rank.weight", at::randn({40, 3})}},
                       dtype);
    const ModelEmbedding a(9, 40, std::nullopt, vb.pp("a")), b(5, 40, std::nullopt, vb.pp("b")),
        c(7, 40, std::nullopt, vb.pp("c")), lr(5, 40, 3, vb.pp("lr"));
    // Ids become a column, [3, 1] for three of them, so a lookup gives [3, 1, 40].
    const auto ids = [](std::vector<int64_t> v) { return at::tensor(v).view({-1, 1}); };
    // The cases are a single table, three plain tables, a low-rank table as the second term, and
    // ids of two different shapes. In the last one [3, 1, 40] plus [3, 40] broadcasts to [3, 3,
    // 40], which the summed form must reproduce.
    const std::vector<std::vector<EmbeddingLookup>> sums = {
        {{&a, ids({8, 0, 3})}},
        {{&a, ids({8, 0, 3})}, {&b, ids({4, 4, 1})}, {&c, ids({0, 6, 2})}},
        {{&a, ids({1, 2, 3})}, {&lr, ids({4, 0, 2})}},
        {{&a, ids({1, 2, 3})}, {&b, ids({1, 2, 3}).view({-1})}},
    };
    for (const auto& lookups : sums) {
      // The reference adds strictly from left to right. Rounding after each addition makes the
      // order matter, and the comparison below allows no tolerance.
      at::Tensor want = lookups.front().table->forward(lookups.front().ids);
      for (size_t i = 1; i < lookups.size(); ++i)
        want = want + lookups[i].table->forward(lookups[i].ids);
      EXPECT_TRUE(at::equal(summed_embeddings(lookups), want));
    }
    // Table b has five rows, so its id 5 is just outside while the ids for a are valid. The check
    // must therefore reach beyond the first table.
    const std::vector<EmbeddingLookup> outside = {{&a, ids({1, 2})}, {&b, ids({5, 0})}};
    EXPECT_NE(error_of([&] { summed_embeddings(outside); }).find("embedding id 5 is out of range"),
              std::string::npos);
  }
}

TEST(RandomWeightsTest, DeterministicPerNameAndSeed) {
  testing::WeightList a, b;
  a.add_weight("x", {4, 4});
  b.add_weight("y", {2});
  // The entry "x" comes second here but first in the other list, so equal values show that
  // position and neighbours have no influence.
  b.add_weight("x", {4, 4});
  auto ta = testing::random_tensors(a, 7), tb = testing::random_tensors(b, 7),
       tc = testing::random_tensors(a, 8);
  EXPECT_TRUE(at::equal(ta[0].second, tb[1].second));  // unaffected by other entries
  EXPECT_FALSE(at::equal(ta[0].second, tc[0].second));
  // With a fan-in of 4 the bound is 1/sqrt(4) = 0.5.
  EXPECT_LE(ta[0].second.abs().max().item<float>(), 0.5f);  // 1/sqrt(fan-in)
  // A name may be added once only, even if the second shape differs.
  EXPECT_THROW(a.add_weight("x", {1}), Error);
}

}  // namespace
}  // namespace zorvi
