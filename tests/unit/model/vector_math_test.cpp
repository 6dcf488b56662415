/*
 * Checks the eight-lane AVX2 kernels (exponential, bfloat16 conversion both ways, partial loads,
 * sum and maximum of a vector) against library or hand-computed results, and the scoped cap on the
 * instruction set the kernels may use. Small wrappers move data between plain arrays and vector
 * registers, so the tests themselves compare ordinary scalars. The tests that run a kernel skip
 * themselves on a CPU without AVX2.
 */
#include "model/vector_math.h"

#include <c10/util/BFloat16.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "model/cpu_features.h"

#ifdef ZORVI_X86_KERNELS
namespace zorvi::kernels {
namespace {

// Works in whole blocks of eight, so the size of x must be a multiple of 8: with 9 values the
// second round would read and write past both buffers. The two conversion wrappers below have the
// same precondition.
ZORVI_AVX2 std::vector<float> exp8(const std::vector<float>& x) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); i += 8)
    _mm256_storeu_ps(out.data() + i, exp_lanes8(_mm256_loadu_ps(x.data() + i)));
  return out;
}

ZORVI_AVX2 std::vector<uint16_t> narrow8(const std::vector<float>& x) {
  std::vector<uint16_t> out(x.size());
  for (size_t i = 0; i < x.size(); i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i),
                     narrow_bf16x8(_mm256_loadu_ps(x.data() + i)));
  return out;
}

ZORVI_AVX2 std::vector<float> widen8(const std::vector<uint16_t>& raw) {
  std::vector<float> out(raw.size());
  for (size_t i = 0; i < raw.size(); i += 8)
    _mm256_storeu_ps(
        out.data() + i,
        widen_bf16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw.data() + i))));
  return out;
}

// The output starts at -1 so that a lane the store failed to write would show up. Lanes outside
// the mask come back as 0 from the masked load itself, and their memory is not read.
ZORVI_AVX2 std::vector<float> masked_load(const float* from, int64_t n) {
  std::vector<float> out(8, -1.0f);
  _mm256_storeu_ps(out.data(), _mm256_maskload_ps(from, lanes8(n)));
  return out;
}

ZORVI_AVX2 std::pair<float, float> sum_and_max(const float* v) {
  const __m256 x = _mm256_loadu_ps(v);
  return {lane_sum8(x), lane_max8(x)};
}

float from_bits(uint32_t bits) {
  return std::bit_cast<float>(bits);
}

TEST(VectorMathTest, EightLaneExpMatchesTheLibraryToFewUlps) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Zero, the ends of the normal range and below it (subnormal results), overflow, the clamps.
  std::vector<float> x = {0.0f,  -0.0f,  1.0f,   -1.0f,  0.5f,    10.0f,   -10.0f,  88.0f, 88.7f,
                          89.5f, -87.0f, -90.0f, -95.0f, -100.0f, -103.9f, -104.5f, -inf,  inf};
  // These steps add 163 values to the 18 above. The total of 181 is then padded to 184, because
  // exp8 takes only full blocks of eight.
  for (float v = -30.0f; v < 30.0f; v += 0.37f) x.push_back(v);
  while (x.size() % 8 != 0) x.push_back(0.25f);
  const auto got = exp8(x);
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    // The reference is computed in double, where exp(89.5), about 7e38, is still finite. Comparing
    // it with the float limits then tells which kind of result the float kernel has to give.
    const double want = std::exp(static_cast<double>(x[i]));
    // Below about -103.97 the true value is under half of the smallest subnormal, so it rounds to
    // zero. -104.5 and minus infinity take this branch, while -103.9 still has to give a
    // subnormal.
    if (x[i] < -104.0f) {
      EXPECT_EQ(got[i], 0.0f);
    } else if (want > std::numeric_limits<float>::max()) {
      EXPECT_EQ(got[i], inf);
    } else if (want < std::numeric_limits<float>::min()) {
      // Subnormal results: within a unit of the last place a subnormal has.
      EXPECT_NEAR(got[i], want, std::numeric_limits<float>::denorm_min());
    } else {
      // A relative error of 5e-7 is about four times the float epsilon of 1.19e-7.
      EXPECT_NEAR(got[i] / want, 1.0, 5e-7);
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is tested apart from the table because it compares false with everything and would end in
  // the relative-error branch, which it cannot pass.
  EXPECT_TRUE(std::isnan(exp8({nan, nan, nan, nan, nan, nan, nan, nan})[3]));
}

TEST(VectorMathTest, Bf16NarrowingRoundsAsTheLibraryAndWideningIsExact) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Ties both ways, just off them, the largest finite (rounds to infinity), subnormals, NaNs.
  std::vector<float> x = {from_bits(0x3F808000u),
                          from_bits(0x3F818000u),
                          from_bits(0x3F808001u),
                          from_bits(0x3F807FFFu),
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(),
                          -from_bits(0x00018000u),
                          std::numeric_limits<float>::quiet_NaN(),
                          -inf,
                          inf,
                          -0.0f,
                          1e-40f,
                          -std::numeric_limits<float>::quiet_NaN(),
                          3.14159f,
                          -2.71828f,
                          65504.0f};
  const auto got = narrow8(x);
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(i);
    // Raw bits are compared, so the sign of zero and the NaN pattern must agree with the library
    // too. On ties the even neighbour wins: 0x3F808000 narrows to 0x3F80, but 0x3F818000 to
    // 0x3F82.
    EXPECT_EQ(got[i], c10::BFloat16(x[i]).x);
  }
  std::vector<uint16_t> raw(got.begin(), got.end());
  const auto wide = widen8(raw);
  for (size_t i = 0; i < raw.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &wide[i], 4);
    // A bfloat16 is the upper half of a float, so widening only appends sixteen zero bits.
    // Comparing bits rather than floats lets the NaN entries pass and keeps -0 distinct from 0.
    EXPECT_EQ(bits, uint32_t{raw[i]} << 16);
  }
}

TEST(VectorMathTest, EightLaneMasksSumsAndMaxima) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const float v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Counts outside 0 to 8 must clamp: -3 selects no lane and 100 selects all eight. With 5 the
  // result is 1, 2, 3, 4, 5, 0, 0, 0.
  for (int64_t n : {-3, 0, 1, 5, 7, 8, 100}) {
    SCOPED_TRACE(n);
    const auto got = masked_load(v, n);
    for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], i < n ? v[i] : 0.0f);
  }
  const float w[8] = {0.5f, -7.0f, 3.0f, 9.5f, -1.0f, 2.0f, 0.25f, -0.25f};
  const auto [sum, most] = sum_and_max(w);
  // Every input and partial sum is exact in float, so equality holds whatever order the lanes are
  // added in.
  EXPECT_EQ(sum, 7.0f);
  EXPECT_EQ(most, 9.5f);
}

TEST(VectorMathTest, IsaCapLowersTheKernelsSetAndRestoresIt) {
  const KernelIsa cpu = cpu_kernel_isa();
  {
    KernelIsaCap cap(KernelIsa::baseline);
    EXPECT_EQ(kernel_isa(), KernelIsa::baseline);
    EXPECT_FALSE(cpu_has_avx2());
    {
      // An inner cap replaces the outer one instead of combining with it, but cannot raise the set
      // above what the CPU has. Hence the expected value is that of the CPU, not baseline. Leaving
      // each scope brings back the setting that was in force before it.
      KernelIsaCap inner(KernelIsa::avx512_bf16);
      EXPECT_EQ(kernel_isa(), cpu);
    }
    EXPECT_EQ(kernel_isa(), KernelIsa::baseline);
  }
  EXPECT_EQ(kernel_isa(), cpu);
}

}  // namespace
}  // namespace zorvi::kernels
#endif
