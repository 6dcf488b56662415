/*
 * Checks the RMS and layer normalisation kernels against the same formulas worked out in double
 * precision with tensor ops. Each kernel returns an optional tensor: a value in the input's dtype
 * and shape, or empty when it declines the input. The tests cover accuracy, refusals, bit equality
 * between the vector form and the plain loop, and equality between one thread and three. The
 * thread count is state shared with the kernels, so the test that changes it puts the old count
 * back.
 */
#include "model/norm_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "model/cpu_features.h"
#include "model/kernel_pool.h"

namespace zorvi {
namespace {

TEST(RmsNormKernelTest, MatchesReferenceForRowsWidthsAndDtypes) {
  // Widths off the eight partial sums, one and several rows, a non-contiguous input.
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (auto shape : std::vector<std::vector<int64_t>>{{1, 1, 1024}, {2, 3, 13}, {5}, {1, 1, 7}}) {
      SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " width " << shape.back());
      // Cast before the reference reads it: both sides start from the same rounded values, so only
      // the kernel's own error is measured.
      auto x = (at::randn(shape) * 3).to(dtype);
      auto w = at::randn({shape.back()}).to(dtype);
      const double eps = 1e-5;
      auto xd = x.to(at::kDouble);
      // Each row is divided by the root of its mean square, then scaled by the weights. A row {3,
      // 4} has mean square 12.5, so it becomes about {0.85, 1.13} before the weights.
      auto want = xd * at::rsqrt(xd.square().mean(-1, true) + eps) * w.to(at::kDouble);
      auto got = kernels::rms_norm(x, w, eps);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->scalar_type(), dtype);
      EXPECT_EQ(got->sizes(), x.sizes());
      // bf16 keeps 8 significant bits, so rounding the result alone can cost about 0.4 percent.
      const double tol = dtype == at::kFloat ? 1e-5 : 1e-2;
      EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol));
    }
  }
  // The transpose only swaps strides: neighbours in a row lie four floats apart in memory.
  auto t = at::randn({6, 4}).t();  // (4, 6), rows not contiguous
  auto w = at::randn({6});
  auto td = t.to(at::kDouble);
  auto want = td * at::rsqrt(td.square().mean(-1, true) + 1e-8) * w.to(at::kDouble);
  EXPECT_TRUE(at::allclose(kernels::rms_norm(t, w, 1e-8)->to(at::kDouble), want, 1e-5, 1e-5));
}

// The 8-lane form gives the plain loop's bits: widths below, at and off the eight lanes, values
// from tiny to large, NaN and infinity in a row of their own.
TEST(RmsNormKernelTest, EightLaneFormGivesThePlainLoopsBits) {
  if (!kernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
  at::manual_seed(5);
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    // 7 fits no full vector, 511 is 63 vectors and 7 values over, 1027 is 128 vectors and 3 over.
    for (int64_t d : {1, 7, 8, 9, 16, 511, 1024, 1027}) {
      SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " width " << d);
      // The four rows are scaled by 1e-6, 1e-2, 1e2 and 1e6.
      auto x = at::randn({4, d}) * at::logspace(-6, 6, 4).view({4, 1});
      x = at::cat({x, at::full({1, d}, NAN), at::full({1, d}, INFINITY)}).to(dtype);
      const auto w = at::randn({d}).to(dtype);
      const auto lanes = kernels::rms_norm(x, w, 1e-8);
      // Declared outside the block so that the result outlives the cap, which must cover the plain
      // run only.
      std::optional<at::Tensor> plain;
      {
        const kernels::KernelIsaCap cap(kernels::KernelIsa::baseline);
        plain = kernels::rms_norm(x, w, 1e-8);
      }
      ASSERT_TRUE(lanes && plain);
      // NaN compares unequal to itself: compare the bits.
      EXPECT_TRUE(at::equal(lanes->view(dtype == at::kFloat ? at::kInt : at::kShort),
                            plain->view(dtype == at::kFloat ? at::kInt : at::kShort)));
    }
  }
}

// A refusal is an empty optional, not an exception, so the caller can test for it and compute the
// norm another way.
TEST(RmsNormKernelTest, DeclinesOtherDtypesAndShapes) {
  EXPECT_FALSE(
      kernels::rms_norm(at::randn({2, 4}).to(at::kDouble), at::randn({4}).to(at::kDouble), 1e-5));
  EXPECT_FALSE(kernels::rms_norm(at::randn({2, 4}), at::randn({4}).to(at::kBFloat16), 1e-5));
  EXPECT_FALSE(kernels::rms_norm(at::randn({2, 4}), at::randn({5}), 1e-5));
  // The weight matches the width here, so it is the zero width itself that is refused: a mean over
  // no values is undefined.
  EXPECT_FALSE(kernels::rms_norm(at::randn({2, 0}), at::randn({0}), 1e-5));
}

// Normalises over the last dimension, whose width comes from the weight. The result stays in
// double, so callers convert the kernel's output before comparing.
at::Tensor reference(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, double eps) {
  const int64_t d = w.size(0);
  return at::layer_norm(x.to(at::kDouble), {d}, w.to(at::kDouble), b.to(at::kDouble), eps);
}

TEST(LayerNormKernelTest, MatchesReferenceForRowsWidthsAndDtypes) {
  struct Case {
    std::vector<int64_t> shape;
    double offset;  // added to every value: rows far from zero must not lose their variance
  };
  // Widths off the eight partial sums, one to the most rows, a row centred far from zero.
  const std::vector<Case> cases = {
      {{1, 1, 512}, 0}, {{1, 2, 512}, 0}, {{2, 3, 13}, 0},
      {{5}, 0},         {{1, 8, 7}, 0},   {{1, 2, 64}, 1000},
  };
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " width " << c.shape.back()
                                        << " offset " << c.offset);
      // With offset 1000 in bf16, values between 512 and 1024 lie 4 apart, so the row is already
      // coarsely rounded here; the reference takes those same values.
      auto x = (at::randn(c.shape) * 3 + c.offset).to(dtype);
      auto w = at::randn({c.shape.back()}).to(dtype), b = at::randn({c.shape.back()}).to(dtype);
      const double eps = 1e-5;
      auto got = kernels::layer_norm(x, w, b, eps);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->scalar_type(), dtype);
      EXPECT_EQ(got->sizes(), x.sizes());
      const double tol = dtype == at::kFloat ? 1e-4 : 2e-2;
      const auto want = reference(x, w, b, eps);
      EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol))
          << (got->to(at::kDouble) - want).abs().max();
    }
  }
  auto t = at::randn({6, 4}).t();  // (4, 6), rows not contiguous
  auto w = at::randn({6}), b = at::randn({6});
  EXPECT_TRUE(at::allclose(kernels::layer_norm(t, w, b, 1e-5)->to(at::kDouble),
                           reference(t, w, b, 1e-5), 1e-4, 1e-4));
}

TEST(LayerNormKernelTest, DeclinesOtherDtypesShapesAndManyRows) {
  auto w = at::randn({4}), b = at::randn({4});
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 4}).to(at::kDouble), w.to(at::kDouble),
                                   b.to(at::kDouble), 1e-5));
  // Weight and bias are mismatched one at a time, so a check on just one of them would not pass
  // both lines.
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 4}), w.to(at::kBFloat16), b, 1e-5));
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 4}), w, b.to(at::kBFloat16), 1e-5));
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 5}), w, b, 1e-5));
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 4}), w, at::randn({5}), 1e-5));
  EXPECT_FALSE(kernels::layer_norm(at::randn({2, 0}), at::randn({0}), at::randn({0}), 1e-5));
  // Dtypes and widths all agree, which leaves the row count as the only ground for refusal.
  EXPECT_FALSE(kernels::layer_norm(at::randn({kernels::kMaxLayerNormRows + 1, 4}), w, b, 1e-5));
}

// A batched step's rows are shared out between the threads: every row normalised as it is on one
// thread, each in its own place.
TEST(NormKernelsTest, RowsSharedByThreadsMatchTheReferenceAndOneThread) {
  const int before = zorvi::kernels::kernel_threads();
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dtype));
    // 64 rows do not divide evenly by three threads.
    auto x = (at::randn({64, 1, 1024}) * 3).to(dtype), w = at::randn({1024}).to(dtype);
    auto wide = (at::randn({1, kernels::kMaxLayerNormRows, 4096}) + 5).to(dtype);
    auto lw = at::randn({4096}).to(dtype), lb = at::randn({4096}).to(dtype);
    zorvi::kernels::set_kernel_threads(1);
    const auto rms1 = *kernels::rms_norm(x, w, 1e-5);
    const auto layer1 = *kernels::layer_norm(wide, lw, lb, 1e-5);
    zorvi::kernels::set_kernel_threads(3);
    const auto rms3 = *kernels::rms_norm(x, w, 1e-5);
    const auto layer3 = *kernels::layer_norm(wide, lw, lb, 1e-5);
    zorvi::kernels::set_kernel_threads(before);
    // Exact equality, not a tolerance: a row's sums must not depend on which thread runs it or how
    // many there are.
    EXPECT_TRUE(at::equal(rms1, rms3));
    EXPECT_TRUE(at::equal(layer1, layer3));
    const double tol = dtype == at::kFloat ? 1e-4 : 3e-2;
    const auto xd = x.to(at::kDouble);
    const auto want = xd * at::rsqrt(xd.square().mean(-1, true) + 1e-5) * w.to(at::kDouble);
    // The two runs could agree and both be wrong, so the threaded results are also held against
    // the double reference.
    EXPECT_TRUE(at::allclose(rms3.to(at::kDouble), want, tol, tol));
    EXPECT_TRUE(at::allclose(layer3.to(at::kDouble), reference(wide, lw, lb, 1e-5), tol, tol));
  }
}

}  // namespace
}  // namespace zorvi
