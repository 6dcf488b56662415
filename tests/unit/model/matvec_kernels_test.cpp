#include "model/matvec_kernels.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zorvi {
namespace {

// The kernels run only where the CPU has them; elsewhere they decline and the callers take the
// library's kernels, which the layer tests cover.
bool kernels_run_for(at::ScalarType dtype) {
  auto w = at::zeros({1, 1}, dtype);
  return kernels::small_batch_linear(at::zeros({1, 1}, dtype), w, std::nullopt).has_value();
}

// f32 reference of x · Wᵀ + b from the same (possibly rounded) values.
at::Tensor reference_linear(const at::Tensor& x, const at::Tensor& w,
                            const std::optional<at::Tensor>& b) {
  auto y = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
  if (b) y = y + b->to(at::kDouble);
  return y;
}

struct LinearCase {
  std::vector<int64_t> x_shape;  // last entry is the input width
  int64_t out;
  bool bias;
};

TEST(MatvecKernelsTest, LinearMatchesReferenceOverTailsRowsAndBias) {
  // Widths off the 16/32/64-value blocks exercise the masked tails; 1 to 8 rows in any layout.
  const std::vector<LinearCase> cases = {
      {{1, 1, 1024}, 300, false}, {{1, 1, 1000}, 7, true}, {{1, 37}, 5, true},
      {{2, 1, 96}, 33, false},    {{3, 65}, 64, true},     {{2, 2, 1}, 3, false},
      {{4, 513}, 129, true},      {{5, 70}, 17, false},    {{2, 3, 130}, 40, true},
      {{7, 1, 33}, 9, true},      {{8, 1024}, 65, false},
  };
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    if (!kernels_run_for(dtype)) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c10::toString(dtype) << " x " << c.x_shape.back() << " -> " << c.out);
      const int64_t in = c.x_shape.back();
      auto x = at::randn(c.x_shape).to(dtype);
      auto w = at::randn({c.out, in}).to(dtype);
      std::optional<at::Tensor> b;
      if (c.bias) b = at::randn({c.out}).to(dtype);
      auto got = kernels::small_batch_linear(x, w, b);
      ASSERT_TRUE(got.has_value());
      auto want_shape = c.x_shape;
      want_shape.back() = c.out;
      EXPECT_EQ(got->sizes().vec(), want_shape);
      EXPECT_EQ(got->scalar_type(), dtype);
      // Only the final rounding to the output dtype may differ from an exact sum.
      const double tol = dtype == at::kFloat ? 1e-4 : 1e-2;
      const auto want = reference_linear(x, w, b);
      EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol * std::sqrt(double(in))))
          << (got->to(at::kDouble) - want).abs().max();
    }
  }
}

// Each output row is summed by one thread, so the split over threads changes nothing.
TEST(MatvecKernelsTest, ThreadsGiveBitIdenticalResults) {
  const int before = at::get_num_threads();
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    if (!kernels_run_for(dtype)) continue;
    auto x = at::randn({2, 1, 300}).to(dtype);
    auto w = at::randn({1000, 300}).to(dtype);
    auto q = at::randn({1, 8, 1, 64}).to(dtype), k = at::randn({1, 8, 40, 64}).to(dtype);
    at::set_num_threads(1);
    auto y1 = *kernels::small_batch_linear(x, w, std::nullopt);
    auto a1 = *kernels::single_query_attention(q, k, k, 0.125);
    at::set_num_threads(3);
    auto y3 = *kernels::small_batch_linear(x, w, std::nullopt);
    auto a3 = *kernels::single_query_attention(q, k, k, 0.125);
    EXPECT_TRUE(at::equal(y1, y3));
    EXPECT_TRUE(at::equal(a1, a3));
  }
  at::set_num_threads(before);
}

TEST(MatvecKernelsTest, LinearDeclinesWhatItDoesNotCover) {
  if (!kernels_run_for(at::kFloat)) GTEST_SKIP() << "no kernels on this CPU";
  auto w = at::randn({8, 16});
  EXPECT_FALSE(kernels::small_batch_linear(at::randn({9, 16}), w, std::nullopt));  // > 8 rows
  EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 15}), w, std::nullopt));  // width
  EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}), at::randn({16, 8}).t(),
                                           std::nullopt));  // transposed weight view
  EXPECT_FALSE(
      kernels::small_batch_linear(at::randn({1, 16}).to(at::kDouble), w.to(at::kDouble), {}));
  EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}), w, at::randn({7})));  // bias
  EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}).to(at::kBFloat16), w, {}));
}

at::Tensor reference_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                               double scale) {
  auto s = at::matmul(q.to(at::kDouble), k.to(at::kDouble).transpose(-2, -1)) * scale;
  return at::matmul(at::softmax(s, -1), v.to(at::kDouble));
}

TEST(MatvecKernelsTest, SingleQueryAttentionMatchesReferenceOnRingViews) {
  struct Case {
    int64_t batch, heads, keys, capacity, d;
  };
  // A ring still filling (a prefix view of its storage), a full one, head widths off the blocks.
  const std::vector<Case> cases = {{1, 16, 750, 750, 64},
                                   {1, 4, 5, 8, 64},
                                   {2, 3, 9, 12, 48},
                                   {1, 2, 1, 4, 20},
                                   {2, 2, 33, 33, 96}};
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    if (!kernels_run_for(dtype)) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c10::toString(dtype) << " keys " << c.keys << " d " << c.d);
      auto q = at::randn({c.batch, c.heads, 1, c.d}).to(dtype);
      auto ring_k = at::randn({c.batch, c.heads, c.capacity, c.d}).to(dtype);
      auto ring_v = at::randn({c.batch, c.heads, c.capacity, c.d}).to(dtype);
      auto k = ring_k.narrow(2, 0, c.keys), v = ring_v.narrow(2, 0, c.keys);
      const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
      auto got = kernels::single_query_attention(q, k, v, scale);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->sizes().vec(), q.sizes().vec());
      EXPECT_EQ(got->scalar_type(), dtype);
      const double tol = dtype == at::kFloat ? 1e-5 : 1e-2;
      const auto want = reference_attention(q, k, v, scale);
      EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol))
          << (got->to(at::kDouble) - want).abs().max();
    }
  }
}

TEST(MatvecKernelsTest, SingleQueryAttentionDeclinesOtherShapes) {
  if (!kernels_run_for(at::kFloat)) GTEST_SKIP() << "no kernels on this CPU";
  auto k = at::randn({1, 2, 6, 8});
  EXPECT_FALSE(kernels::single_query_attention(at::randn({1, 2, 2, 8}), k, k, 1.0));  // 2 queries
  auto strided = at::randn({1, 2, 8, 6}).transpose(2, 3);  // keys not in contiguous rows
  EXPECT_FALSE(kernels::single_query_attention(at::randn({1, 2, 1, 8}), strided, strided, 1.0));
  EXPECT_FALSE(kernels::single_query_attention(at::randn({1, 3, 1, 8}), k, k, 1.0));  // heads
}

}  // namespace
}  // namespace zorvi
