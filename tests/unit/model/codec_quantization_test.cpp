// Split residual vector quantiser: nearest rows, codebook prefixes, and codes from outside
// checked before any lookup.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <ATen/CPUGeneratorImpl.h>

#include "model/kernel_pool.h"
#include "codec_test_support.h"
#include "codec_test_weights.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/quantization.h"

namespace zorvi {
namespace {

using testing::error_of;
using testing::kNoError;

// Checks residual vector quantisation at three levels: one codebook, a stack of codebooks whose
// looked-up rows are summed, and the split quantiser that puts a projection on either side of two
// such stacks. Codebook tests pass in sums and usage counts directly, while quantiser tests build
// a named tensor list, turn it into weights and load from those. Inputs come from seeded
// generators, so a failure repeats with the same numbers. Refusals are compared as message text,
// with kNoError standing for a call that went through.
class CodecCodebook : public codec_test::OneThreadTest {};
class CodecQuantizer : public codec_test::OneThreadTest {};

using codec_test::weights_of;

// The codebook width and the latent width differ on purpose of the shapes: a projection with its
// two sides swapped cannot pass as the right one.
constexpr int64_t kDim = 4;
constexpr int64_t kLatent = 6;
constexpr int64_t kBins = 16;

// The tensors of a quantiser with `layers_in_file` codebooks in total.
testing::WeightList quantizer_list(int64_t layers_in_file) {
  // The first codebook sits alone under rvq_first and the others under rvq_rest, where numbering
  // starts again at 0. Codebook 3 of the whole quantiser is therefore layer 2 of rvq_rest.
  testing::WeightList list;
  auto rvq = [&](const std::string& path, int64_t layers) {
    list.add(path + ".input_proj.weight", {kDim, kLatent, 1}, 0.0f, 0.5f);
    list.add(path + ".output_proj.weight", {kLatent, kDim, 1}, 0.0f, 0.5f);
    for (int64_t i = 0; i < layers; ++i) {
      const auto cb = path + ".vq.layers." + std::to_string(i) + "._codebook";
      list.add(cb + "._initialized", {1}, 1.0f, 0.0f);
      list.add(cb + ".cluster_usage", {kBins}, 1.25f, 0.75f);
      list.add(cb + ".embedding_sum", {kBins, kDim}, 0.0f, 1.0f);
    }
  };
  rvq("rvq_first", 1);
  // A total of 8 leaves 7 layers here, the count the summing test below loads directly.
  rvq("rvq_rest", layers_in_file - 1);
  return list;
}

// The codebook count is given apart from the weights, so one list can back quantisers of several
// lengths, as long as it holds at least that many layers.
SplitRvq make_quantizer(const ModelWeights& weights, int64_t codebooks) {
  return SplitRvq::create(kDim, kLatent, kLatent, codebooks, kBins, weights);
}

at::Tensor random_latent(int64_t batch, int64_t frames, uint64_t seed) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  return at::randn({batch, kLatent, frames}, gen);
}

TEST_F(CodecCodebook, PlantedRowEncodesToItsIndex) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(3);
  // Scaling by 3 spreads the rows far apart compared with the 1e-3 noise added below, so the
  // planted row stays the nearest one.
  auto rows = at::randn({kBins, kDim}, gen) * 3;
  auto usage = at::full({kBins}, 2.0f);
  // The codebook takes sums and usage counts, and its rows are the quotient: rows * 2 over a usage
  // of 2 gives rows back. Doubling and halving are exact in floating point, which lets the decode
  // check below ask for equality.
  EuclideanCodebook codebook(rows * 2, usage);
  ASSERT_TRUE(at::allclose(codebook.embedding(), rows));
  for (int64_t k : {int64_t{0}, int64_t{5}, kBins - 1}) {
    auto x = (rows[k] + 1e-3 * at::randn({kDim}, gen)).view({1, 1, kDim});
    auto code = codebook.encode(x);
    EXPECT_EQ(code.sizes(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(code.item<int64_t>(), k);
    EXPECT_TRUE(at::equal(codebook.decode(code), rows[k].view({1, 1, kDim})));
  }
  // Rows encoded together (one pass over the codebook) find the same codes as one by one.
  auto planted = at::stack({rows[2], rows[kBins - 1], rows[0]}) + 1e-3 * at::randn({3, kDim}, gen);
  // Three frames of one slot, planted from rows 2, 15 and 0. The unsorted order shows that codes
  // come back in frame order.
  auto codes = codebook.encode(planted.view({1, 3, kDim}));
  EXPECT_TRUE(at::equal(codes, at::tensor({int64_t{2}, kBins - 1, int64_t{0}}).view({1, 3})));
}

// Equal rows tie: the lowest index wins, for rows encoded alone or many at once on several
// threads; a row holding NaN gets code 0, as the library's argmin gives it.
TEST_F(CodecCodebook, TiesGoToTheLowestIndexAndNaNToTheFirst) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(4);
  auto rows = at::randn({kBins, kDim}, gen);
  // Rows 3, 7 and 12 are now identical. Queries 5 and 30 copy row 12, yet the expected code is 3.
  rows[7] = rows[3];
  rows[12] = rows[3];
  const EuclideanCodebook codebook(rows, at::ones({kBins}));
  auto x = at::randn({40, kDim}, gen);
  x[5] = rows[12];
  x[30] = rows[12];
  x[9].fill_(NAN);
  // Forty slots of one frame here, one slot of forty frames below: the same vectors, so both
  // layouts must agree once flattened.
  const auto one_by_one = codebook.encode(x.view({40, 1, kDim}));
  // The encode of all forty frames runs with three kernel threads, and the count goes back to one
  // before the results are checked.
  zorvi::kernels::set_kernel_threads(3);
  const auto together = codebook.encode(x.view({1, 40, kDim}));
  zorvi::kernels::set_kernel_threads(1);
  EXPECT_TRUE(at::equal(together.view({40}), one_by_one.view({40})));
  EXPECT_EQ(together[0][5].item<int64_t>(), 3);
  EXPECT_EQ(together[0][30].item<int64_t>(), 3);
  EXPECT_EQ(together[0][9].item<int64_t>(), 0);
}

TEST_F(CodecCodebook, UnusedRowIsDividedByTheFloorNotByZero) {
  // Row 0 has a sum of 1e-5 and a usage of 0. It comes out as 1, so the divisor was a floor of
  // 1e-5; row 1 has a usage of 1 and keeps its sum.
  auto sum = at::ones({2, kDim}) * 1e-5;
  EuclideanCodebook codebook(sum, at::tensor({0.0f, 1.0f}));
  EXPECT_TRUE(at::allclose(codebook.embedding()[0], at::ones({kDim})));
  EXPECT_TRUE(at::isfinite(codebook.embedding()).all().item<bool>());
}

TEST_F(CodecQuantizer, ShorterQuantizerGivesTheFirstCodebooksOfALongerOne) {
  auto weights = weights_of(quantizer_list(16));
  auto q16 = make_quantizer(weights, 16);
  auto q8 = make_quantizer(weights, 8);
  auto latent = random_latent(2, 9, 4);
  auto codes16 = q16.encode(latent);
  auto codes8 = q8.encode(latent);
  ASSERT_EQ(codes16.sizes(), (std::vector<int64_t>{2, 16, 9}));
  EXPECT_EQ(codes16.scalar_type(), at::kLong);
  // A residual layer encodes what the earlier layers left over, so adding layers cannot change the
  // codes before them. Codes are laid out as batch, codebook, frame, hence the narrowing on
  // dimension 1.
  EXPECT_TRUE(at::equal(codes8, codes16.narrow(1, 0, 8)));
  EXPECT_GE(codes16.min().item<int64_t>(), 0);
  EXPECT_LT(codes16.max().item<int64_t>(), kBins);
  EXPECT_EQ(q16.decode(codes16).sizes(), latent.sizes());
}

// Extra codebooks are accepted here because a quantiser of one has no rvq_rest layers to match
// them against. With more than one, a wrong count is refused, as the mismatch test shows.
TEST_F(CodecQuantizer, SingleCodebookReadsOnlyCodebookZero) {
  auto weights = weights_of(quantizer_list(8));
  auto q1 = make_quantizer(weights, 1);
  auto q8 = make_quantizer(weights, 8);
  auto latent = random_latent(1, 20, 5);
  auto codes = q8.encode(latent);
  // With one codebook only codebook 0 is read; the others are ignored.
  EXPECT_TRUE(at::equal(q1.decode(codes), q1.decode(codes.narrow(1, 0, 1))));
  EXPECT_TRUE(at::equal(q1.encode(latent), codes.narrow(1, 0, 1)));
}

// Decoding sums the layers' rows in layer order: the same values, bit for bit, as adding each
// layer's lookup in turn, for one frame or many, one slot or several, codes of either integer
// width; the output projection then gives the library's 1x1 convolution of that sum.
TEST_F(CodecQuantizer, DecodeIsTheSumOfEachLayersRowsInTurn) {
  auto weights = weights_of(quantizer_list(8));
  const auto rvq =
      ResidualVectorQuantization::create(7, kDim, kBins, weights.push_prefix("rvq_rest"));
  const auto output_proj =
      weights.push_prefix("rvq_rest.output_proj").get({kLatent, kDim, 1}, "weight");
  auto gen = at::make_generator<at::CPUGeneratorImpl>(9);
  struct Case {
    int64_t batch, frames;
    at::ScalarType type;
  };
  for (const Case c : {Case{1, 1, at::kLong}, Case{3, 5, at::kLong}, Case{2, 4, at::kInt}}) {
    // The stack takes codes with layers first, and randint leaves out its upper bound, so codes
    // run from 0 to 15.
    const auto codes = at::randint(0, kBins, {7, c.batch, c.frames}, gen).to(c.type);
    at::Tensor want;
    for (int64_t l = 0; l < 7; ++l) {
      const auto table = weights.push_prefix("rvq_rest.vq.layers." + std::to_string(l));
      const auto layer = VectorQuantization::create(kDim, kBins, table);
      const auto rows = layer.decode(codes[l]);
      // Floating-point addition depends on order, so the reference has to add layer 0 first and go
      // up for the bitwise comparison to hold.
      want = l == 0 ? rows : want + rows;
    }
    const auto got = rvq.decode(codes);
    ASSERT_EQ(got.sizes(), (std::vector<int64_t>{c.batch, kDim, c.frames}));
    EXPECT_TRUE(at::equal(got, want)) << c.batch << " x " << c.frames;
    // The projected form through the quantiser, slots first.
    ResidualQuantizer q(
        weights.push_prefix("rvq_rest.input_proj").get({kDim, kLatent, 1}, "weight"), output_proj,
        rvq);
    // The quantiser takes slots first, so the two leading dimensions are swapped back. The
    // projection is compared within a tolerance, unlike the sum before it.
    EXPECT_TRUE(
        at::allclose(q.decode(codes.transpose(0, 1)), at::conv1d(want, output_proj), 1e-5, 1e-6));
  }
  EXPECT_EQ(error_of([&] {
              rvq.decode(at::full({7, 1, 2}, kBins, at::kLong));
            }),
            "code " + std::to_string(kBins) + " is out of range for a codebook of " +
                std::to_string(kBins) + " entries");
}

TEST_F(CodecQuantizer, CodebookCountMismatchIsReported) {
  auto q8 = make_quantizer(weights_of(quantizer_list(8)), 8);
  auto codes = at::zeros({2, 7, 3}, at::kLong);
  // Of the 7 codebooks given, rvq_first takes one and 6 remain for the 7 layers of rvq_rest. The
  // message shows that remainder with layers first, hence [6, 2, 3] for an input of [2, 7, 3].
  EXPECT_EQ(error_of([&] { q8.decode(codes); }),
            "mismatch between the number of layers 7 and the code shape [6, 2, 3]");
  // With no codebooks at all, not even the first stack has input, and the message shows the shape
  // as the caller gave it.
  EXPECT_EQ(error_of([&] {
              q8.decode(at::zeros({2, 0, 3}, at::kLong));
            }),
            "no codes to decode: code shape [2, 0, 3]");
}

// Codes from a client or a file are checked before any row is read.
TEST_F(CodecQuantizer, OutOfRangeCodesAreRefusedBeforeLookup) {
  auto q = make_quantizer(weights_of(quantizer_list(4)), 4);
  struct Case {
    int64_t code;
    int64_t codebook;
    std::string message;
  };
  // Codebook 0 goes through rvq_first and the others through rvq_rest, so both stacks are covered.
  // The value 4294967295 is 2^32 - 1, which would become -1 if cut to 32 bits; the message must
  // show it whole.
  const std::vector<Case> cases = {
      {kBins, 0, "code 16 is out of range for a codebook of 16 entries"},
      {kBins, 3, "code 16 is out of range for a codebook of 16 entries"},
      {-1, 2, "code -1 is out of range for a codebook of 16 entries"},
      {4294967295, 1, "code 4294967295 is out of range for a codebook of 16 entries"},
  };
  for (const auto& c : cases) {
    auto codes = at::zeros({1, 4, 2}, at::kLong);
    // One bad code in the second frame, among zeros that are valid, is enough to refuse the whole
    // call.
    codes[0][c.codebook][1] = c.code;
    EXPECT_EQ(error_of([&] { q.decode(codes); }), c.message) << c.code;
  }
  EXPECT_EQ(error_of([&] {
              q.decode(at::zeros({1, 4, 2}, at::kFloat));
            }),
            "codes must be integers, got Float");
  // The largest valid code, 15, passes, and 32-bit integers are accepted as well as 64-bit ones.
  EXPECT_EQ(error_of([&] { q.decode(at::full({1, 4, 2}, kBins - 1, at::kInt)); }), kNoError);
}

TEST_F(CodecQuantizer, LoadingNamesAMissingOrMisshapedTensor) {
  auto list = quantizer_list(8);
  // A file may hold more layers than asked for.
  EXPECT_EQ(error_of([&] { make_quantizer(weights_of(list), 4); }), kNoError);

  // Layer 2 of rvq_rest is codebook 3, within the 8 asked for, so loading must fail and give the
  // full path, prefixes included.
  list.remove("rvq_rest.vq.layers.2._codebook.embedding_sum");
  auto missing = error_of([&] { make_quantizer(weights_of(list), 8); });
  EXPECT_NE(missing.find("rvq_rest.vq.layers.2._codebook.embedding_sum"), std::string::npos)
      << missing;

  auto bad = quantizer_list(8);
  // The latent side becomes 7 instead of 6, so the tensor is present but its shape is refused.
  bad.reshape("rvq_first.input_proj.weight", {kDim, kLatent + 1, 1});
  auto misshaped = error_of([&] { make_quantizer(weights_of(bad), 8); });
  EXPECT_NE(misshaped.find("rvq_first.input_proj.weight"), std::string::npos) << misshaped;

  // Asking for zero codebooks is an error even when the weights are complete.
  EXPECT_NE(error_of([&] { make_quantizer(weights_of(quantizer_list(8)), 0); }), kNoError);
}

}  // namespace
}  // namespace zorvi
