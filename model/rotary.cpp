/*
 * Rotates consecutive value pairs of each attention row by angles proportional to the row's
 * position. RotaryEmbedding holds one inverse frequency per pair, and tables turns positions into
 * cosine and sine tables. RotaryTables::apply then rotates a whole (batch, heads, time, head_dim)
 * tensor, going through rotate_row for f32 and bf16 on the CPU and through library operations
 * otherwise. A caller can also use rotate_row row by row, after rotates_rows_of has confirmed that
 * the layouts fit.
 */
#include "model/rotary.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "base/error.h"
#include "model/cpu_features.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"
#include "model/weights.h"

namespace zorvi {

RotaryEmbedding::RotaryEmbedding(int64_t head_dim, uint64_t max_period, at::Device device) {
  if (head_dim <= 0)
    throw Error("rotary embedding needs a positive head dimension, got " +
                std::to_string(head_dim));
  const int64_t half = (head_dim + 1) / 2;
  std::vector<float> values(half);
  const float base = static_cast<float>(max_period);
  for (int64_t i = 0; i < half; ++i) {
    // Pair i turns by base^(-2i / head_dim) per position: head_dim 4 and max_period 10000 give 1
    // and 0.01.
    const float exponent = static_cast<float>(2 * i) / static_cast<float>(head_dim);
    values[i] = 1.0f / std::pow(base, exponent);
  }
  // The leading dimension of 1 lets tables form position times frequency as a matrix product of a
  // column and this row.
  inv_freq_ = at::tensor(values, at::TensorOptions().dtype(at::kFloat)).view({1, half}).to(device);
}

namespace {

// The rotation as one loop over rows, in f32 whatever x's dtype, each output rounded once to it:
// the library's form is eight small ops (twelve with the conversions of bf16), ~0.24 ms a layer
// for the mid-size model's 64 slots and ~0.1 ms a layer at batch 1 in bf16. Same products and
// sums, so the same values.
template <typename T>
at::Tensor rotate_on_cpu(const at::Tensor& x, const RotaryTables& tables) {
  const int64_t b = x.size(0), h = x.size(1), t = x.size(2), d = x.size(3);
  at::Tensor out = at::empty(x.sizes(), x.options());
  const T* in = x.data_ptr<T>();
  const int64_t s0 = x.stride(0), s1 = x.stride(1), s2 = x.stride(2);
  T* o = out.data_ptr<T>();
  // The third argument is about 4096 values' worth of batch slots: with h = 8, t = 1 and d = 64 a
  // slot has 512 values, giving 8. The inner max avoids dividing by zero when a dimension is
  // empty. Each slot writes only its own output rows, so slots can run in any order.
  kernels::parallel_for(0, b, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, h * t * d)),
                        [&](int64_t first, int64_t end) {
                          for (int64_t slot = first; slot < end; ++slot)
                            for (int64_t head = 0; head < h; ++head)
                              for (int64_t j = 0; j < t; ++j)
                                tables.rotate_row(in + slot * s0 + head * s1 + j * s2,
                                                  o + ((slot * h + head) * t + j) * d, slot, j);
                        });
  return out;
}

}  // namespace

#ifdef ZORVI_X86_KERNELS
namespace {

// Pairs [0, pairs) of rotate_row, 4 to a vector of 8 lanes, with the plain loop's bits: each
// product rounded before the sum or difference (keep_unfused), then rounded to
// T as the loop rounds. `pairs` is a multiple of 4. Per value, the plain loop's bf16 rounding was
// most of the rotation of a batch-1 layer's queries and keys.
template <typename T>
ZORVI_AVX2 void rotate_pairs8(const T* row, T* to, const float* c, const float* s, int64_t pairs) {
  // Repeats each table entry for both members of its pair, so four cosines become c0 c0 c1 c1 c2
  // c2 c3 c3.
  const __m256i doubled = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  for (int64_t i = 0; i < pairs; i += 4) {
    const __m256 x = kernels::load8(row + 2 * i);  // x0 x1 of 4 pairs
    // Exchanges the two members of each pair, giving x1 x0, so that each lane can be multiplied by
    // the sine its partner contributes.
    const __m256 swapped = _mm256_permute_ps(x, 0xB1);
    const __m256 cs = _mm256_permutevar8x32_ps(
        _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + i)), doubled);
    const __m256 sn = _mm256_permutevar8x32_ps(
        _mm256_broadcast_ps(reinterpret_cast<const __m128*>(s + i)), doubled);
    __m256 straight = _mm256_mul_ps(x, cs), crossed = _mm256_mul_ps(swapped, sn);
    // Fusing a product with the following sum would skip the product's own rounding and could
    // change the last bit of the result.
    kernels::keep_unfused(straight);
    kernels::keep_unfused(crossed);
    // Even lanes x0·c − x1·s, odd lanes x1·c + x0·s.
    kernels::store8(to + 2 * i, _mm256_addsub_ps(straight, crossed));
  }
}

}  // namespace
#endif

// Does no checking of its own: the tables must be contiguous f32 on the CPU, and row must hold 2 *
// half adjacent values. These are among the conditions rotates_rows_of tests.
template <typename T>
void RotaryTables::rotate_row(const T* row, T* to, int64_t slot, int64_t j) const {
  const int64_t half = cos.size(-1);
  // Three-dimensional tables have separate positions for each batch slot, while two-dimensional
  // ones serve all slots and ignore slot. With 3 time steps and half 4, slot 2 and j 1 start at (2
  // * 3 + 1) * 4 = 28.
  const int64_t table_row = ((cos.dim() == 3 ? slot * cos.size(1) : 0) + j) * half;
  const float* c = cos.data_ptr<float>() + table_row;
  const float* s = sin.data_ptr<float>() + table_row;
  int64_t i = 0;
#ifdef ZORVI_X86_KERNELS
  if (kernels::cpu_has_avx2()) {
    // The vector part takes whole groups of four pairs and the loop below finishes the rest: with
    // half 6, pairs 0 to 3 go here and 4 and 5 there.
    i = half / 4 * 4;
    rotate_pairs8(row, to, c, s, i);
  }
#endif
  // Handles every pair when the vector part did not run. A pair (1, 0) with cosine 0 and sine 1
  // becomes (0, 1).
  for (; i < half; ++i) {
    const auto x0 = static_cast<float>(row[2 * i]);
    const auto x1 = static_cast<float>(row[2 * i + 1]);
    to[2 * i] = static_cast<T>(x0 * c[i] - x1 * s[i]);
    to[2 * i + 1] = static_cast<T>(x0 * s[i] + x1 * c[i]);
  }
}
// The template body is visible only here, so other source files can link against just the types
// instantiated below; a further dtype needs its own line.
template void RotaryTables::rotate_row(const float*, float*, int64_t, int64_t) const;
template void RotaryTables::rotate_row(const c10::BFloat16*, c10::BFloat16*, int64_t,
                                       int64_t) const;

// Answers false where apply would throw or take the library route, so a caller can choose another
// path. The table's time dimension must equal that of x, and per-slot tables must also match its
// batch size.
bool RotaryTables::rotates_rows_of(const at::Tensor& x) const {
  const bool cpu_dtype = x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16;
  return x.dim() == 4 && x.is_cpu() && cpu_dtype && (x.stride(3) == 1 || x.size(3) == 1) &&
         x.size(3) == 2 * cos.size(-1) && cos.size(-2) == x.size(2) &&
         (cos.dim() != 3 || cos.size(0) == x.size(0)) && cos.is_cpu() && sin.is_cpu() &&
         cos.scalar_type() == at::kFloat && sin.scalar_type() == at::kFloat &&
         cos.is_contiguous() && sin.is_contiguous();
}

// One-dimensional positions give tables of (time, half) shared by the batch; two-dimensional ones
// give (batch, time, half), letting each slot be at its own place in the stream.
RotaryTables RotaryEmbedding::tables(const at::Tensor& positions) const {
  auto p = positions.to(inv_freq_.device(), at::kFloat);
  at::Tensor angles;
  if (p.dim() == 2) {
    const int64_t b = p.size(0), t = p.size(1);
    // Flattening to one column makes the product an outer one, with a row of angles per position,
    // before batch and time are separated again.
    angles = at::matmul(p.reshape({b * t, 1}), inv_freq_).view({b, t, -1});
  } else if (p.dim() == 1) {
    angles = at::matmul(p.reshape({p.size(0), 1}), inv_freq_);
  } else {
    std::ostringstream s;
    s << positions;
    throw Error("Invalid shape for rotary embedding " + s.str());
  }
  return {at::cos(angles), at::sin(angles)};
}

// The shape checks come before either route because rotate_row indexes raw memory from these sizes
// and would read past the tables on a mismatch.
at::Tensor RotaryTables::apply(const at::Tensor& x) const {
  if (x.dim() != 4)
    throw Error("rotary embedding expects (batch, heads, time, head_dim), got " +
                shape_string(x.sizes()));
  const int64_t b = x.size(0), h = x.size(1), t = x.size(2), d = x.size(3);
  const int64_t half = cos.size(-1);
  if (x.stride(3) != 1 && x.size(3) > 1)
    throw Error("rotary embedding expects rows of head_dim contiguous");
  if (d != 2 * half)
    throw Error("rotary embedding: head dimension " + std::to_string(d) +
                " does not match tables of width " + std::to_string(half));
  if (cos.size(-2) != t)
    throw Error("rotary embedding: tables hold " + std::to_string(cos.size(-2)) +
                " positions for " + std::to_string(t) + " time steps");
  const bool cpu_dtype = x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16;
  if (x.is_cpu() && cpu_dtype && cos.is_cpu() && sin.is_cpu() && cos.scalar_type() == at::kFloat &&
      sin.scalar_type() == at::kFloat && cos.is_contiguous() && sin.is_contiguous()) {
    // rotate_row uses the batch slot as a table index, so the table's batch size must match
    // exactly; a size of 1 is not broadcast.
    if (cos.dim() == 3 && cos.size(0) != b)
      throw Error("rotary embedding: tables for batch " + std::to_string(cos.size(0)) +
                  " applied to batch " + std::to_string(b));
    return x.scalar_type() == at::kFloat ? rotate_on_cpu<float>(x, *this)
                                         : rotate_on_cpu<c10::BFloat16>(x, *this);
  }
  at::Tensor c, s;
  if (cos.dim() == 3) {
    if (cos.size(0) != b)
      throw Error("rotary embedding: tables for batch " + std::to_string(cos.size(0)) +
                  " applied to batch " + std::to_string(b));
    // The added dimension of 1 broadcasts one set of angles over all heads.
    c = cos.view({b, 1, t, half});
    s = sin.view({b, 1, t, half});
  } else {
    c = cos.view({1, 1, t, half});
    s = sin.view({1, 1, t, half});
  }
  // Splitting the last dimension into (half, 2) puts each pair's members at index 0 and 1. Making
  // x contiguous first is what allows the view when heads and time were transposed.
  auto xf = x.contiguous().to(at::kFloat).view({b, h, t, half, 2});
  auto x0 = xf.select(-1, 0), x1 = xf.select(-1, 1);
  // Stacking on a new last dimension puts the two results of a pair side by side again, so the
  // view below restores the original interleaved order.
  auto out = at::stack({x0 * c - x1 * s, x0 * s + x1 * c}, -1);
  return out.view({b, h, t, d}).to(x.scalar_type());
}

}  // namespace zorvi
