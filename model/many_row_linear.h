#pragma once
// The many-row f32 product y = x · Wᵀ + bias as outer products: the input rows are packed in
// groups of 16 (one vector per group and value of k), and a register tile of 4 groups x 6
// weight rows adds each input vector times a weight value broadcast straight from its row. The
// weights, the large operand, are read from memory once and never copied; no sum is reduced
// across lanes. A thread's sums are kept column by column and written to y's rows at the end.
// Costs beyond the fmas: one copy of x (rows x k) and one pass over y. Measured on one thread
// at the mid-size model's widths, 64 to 256 rows: 130 to 165 GFLOP/s against 90 to 135 for the
// dot-product tiles, peak 160 to 200.
//
// On a CPU with AVX2 but no AVX-512 the same outer products run on 8 lanes
// (model/many_row_linear_avx2.cpp), in f32 and in bf16.
//
// Internal to the model library's kernels: model/matvec_kernels.cpp takes it where it fits.

#include <c10/util/BFloat16.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace zorvi::kernels {

// What a product adds to its outputs as it stores them, either may be null: output (r, c) becomes
// residual[r · n + c] + scale[c] · the product, the product rounded to T first and the result
// again, as the library's add and addcmul round them (its f32 addcmul in one fma, its bf16 one
// in f32 with a product and a sum).
template <typename T>
struct OutputAddend {
  const T* residual = nullptr;
  const T* scale = nullptr;

  T finish(float product, int64_t i, int64_t c) const {
    const T rounded = static_cast<T>(product);
    if (residual == nullptr) return rounded;
    const auto value = static_cast<float>(rounded), base = static_cast<float>(residual[i]);
    if (scale == nullptr) return static_cast<T>(base + value);
    const auto by = static_cast<float>(scale[c]);
    if constexpr (std::is_same_v<T, float>) return std::fma(value, by, base);
    return static_cast<T>(base + value * by);
  }
};

// Whether this CPU runs the product and `rows` input rows are enough for it to be the faster one.
// With AVX2 alone it is the only many-row form and takes any row count.
bool many_row_linear_fits(int64_t rows);

// y (rows, n) = x (rows, k) · Wᵀ + bias (may be null), all contiguous f32, then `addend`. Each
// output is summed by one thread in the order of k, so the thread count changes nothing in the
// result.
void many_row_linear(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                     int64_t n, int64_t k, const OutputAddend<float>& addend = {});

// The AVX2 forms: input rows in groups of 8, widened to f32 for bf16, each bf16 weight value
// widened as it is broadcast, f32 sums in the order of k by one thread; bf16 outputs are rounded
// once after the bias. Products of two bf16 values are exact in f32, so bf16 results differ from
// the AVX-512 pair dot products only in the order of the f32 sums.
void many_row_linear_avx2(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                          int64_t n, int64_t k, const OutputAddend<float>& addend);
void many_row_linear_avx2(const c10::BFloat16* x, const c10::BFloat16* w, const c10::BFloat16* bias,
                          c10::BFloat16* y, int64_t rows, int64_t n, int64_t k,
                          const OutputAddend<c10::BFloat16>& addend);

}  // namespace zorvi::kernels
