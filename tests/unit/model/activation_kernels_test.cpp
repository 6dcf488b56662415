#include "model/activation_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/testing/kernel_isas.h"

namespace zorvi {
namespace {

bool kernel_runs() {
  return kernels::silu_gated(at::zeros({1, 2})).has_value();
}

// The levels of the kernel that this CPU runs (the library's ops below them are not the kernel).
std::vector<kernels::KernelIsa> kernel_levels() {
  std::vector<kernels::KernelIsa> levels;
  for (auto isa : testing::kernel_isas_here()) {
    kernels::KernelIsaCap cap(isa);
    if (kernel_runs()) levels.push_back(isa);
  }
  return levels;
}

// silu(gate) · value in double from the same (possibly rounded) values.
at::Tensor reference(const at::Tensor& h) {
  const auto halves = h.to(at::kDouble).chunk(2, -1);
  return halves[0] / (1 + at::exp(-halves[0])) * halves[1];
}

// Widths off the 16-value vectors and below one, one row to many, leading dimensions kept; f32
// within a few ulps of the exact value, bf16 within one rounding of it.
TEST(ActivationKernelsTest, SiluGatedMatchesReferenceOverWidthsAndDtypes) {
  if (kernel_levels().empty()) GTEST_SKIP() << "no kernel on this CPU";
  const std::vector<std::vector<int64_t>> shapes = {
      {1, 1, 2}, {3, 1, 34}, {2, 5, 64}, {64, 1, 5460}, {7, 2, 3001 * 2}, {2, 1, 15 * 2}};
  at::manual_seed(3);
  for (auto isa : kernel_levels()) {
    kernels::KernelIsaCap cap(isa);
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      for (const auto& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << testing::kernel_isa_name(isa) << " "
                                          << c10::toString(dtype) << " " << shape);
        const auto h = (at::randn(shape) * 6).to(dtype);
        const auto got = kernels::silu_gated(h);
        ASSERT_TRUE(got.has_value());
        auto want_shape = shape;
        want_shape.back() /= 2;
        EXPECT_EQ(got->sizes().vec(), want_shape);
        EXPECT_EQ(got->scalar_type(), dtype);
        const auto want = reference(h);
        const double relative = dtype == at::kFloat ? 4e-7 : std::ldexp(1.0, -8);
        const auto error = (got->to(at::kDouble) - want).abs();
        EXPECT_TRUE((error <= want.abs() * relative + 1e-30).all().item<bool>())
            << (error / want.abs()).max();
      }
    }
  }
}

// Very negative gates give zero, very positive ones the value times the gate, NaN and the
// infinities as silu's formula gives them.
TEST(ActivationKernelsTest, SiluGatedTakesTheEdgesOfItsRange) {
  if (kernel_levels().empty()) GTEST_SKIP() << "no kernel on this CPU";
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> gates = {-200.0f, -90.0f, 0.0f, 30.0f, 200.0f, inf, -inf, nan};
  std::vector<float> values(gates.size(), 2.0f), row = gates;
  row.insert(row.end(), values.begin(), values.end());
  const auto h = at::tensor(row).view({1, 1, -1});
  const auto want = at::silu(h.narrow(-1, 0, 8)) * 2.0f;
  for (auto isa : kernel_levels()) {
    kernels::KernelIsaCap cap(isa);
    const auto got = *kernels::silu_gated(h);
    for (int64_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(::testing::Message() << testing::kernel_isa_name(isa) << " gate " << gates[i]);
      const float g = got[0][0][i].item<float>(), w = want[0][0][i].item<float>();
      if (std::isnan(w))
        EXPECT_TRUE(std::isnan(g));
      else
        EXPECT_FLOAT_EQ(g, w);
    }
  }
}

TEST(ActivationKernelsTest, SiluGatedDeclinesWhatItDoesNotCover) {
  if (kernel_levels().empty()) GTEST_SKIP() << "no kernel on this CPU";
  EXPECT_FALSE(kernels::silu_gated(at::randn({2, 3})));                  // odd width
  EXPECT_FALSE(kernels::silu_gated(at::randn({4, 2}).t()));              // not contiguous
  EXPECT_FALSE(kernels::silu_gated(at::randn({2, 4}).to(at::kDouble)));  // dtype
  EXPECT_FALSE(kernels::silu_gated(at::randn({0, 4})));                  // empty
}

}  // namespace
}  // namespace zorvi
