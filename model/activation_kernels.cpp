/*
 * Computes silu(gate) times value in one sweep over rows that hold the gate, then the value, into
 * a new tensor with half the last dimension. silu_gated decides whether the tensor can be read
 * this way, and silu_gated_on_cpu splits its rows over threads and picks the 16-lane or the 8-lane
 * loop. The loads widen to f32 and the stores narrow back, so one loop template serves both
 * dtypes.
 */
#include "model/activation_kernels.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cstdint>

#include "model/cpu_features.h"
#include "model/vector_math.h"
#include "model/parallel_chunks.h"

namespace zorvi::kernels {

#ifdef ZORVI_AVX512
namespace {

using bf16 = c10::BFloat16;

ZORVI_AVX512 inline __m512 load(const float* p, __mmask16 m) {
  return _mm512_maskz_loadu_ps(m, p);
}
// The masked forms with every lane set keep g++ 12 from warning about the undefined register
// their unmasked forms use.
constexpr __mmask16 kAll = 0xFFFF;

ZORVI_AVX512 inline __m512 load(const bf16* p, __mmask16 m) {
  // A bf16 is the upper half of an f32, so shifting it up 16 bits is exact: 0x3F80 becomes
  // 0x3F800000, which is 1.0. Lanes outside the mask are not read and come out as zero.
  const __m512i wide = _mm512_maskz_cvtepu16_epi32(kAll, _mm256_maskz_loadu_epi16(m, p));
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, wide, 16));
}

ZORVI_AVX512 inline void store(float* p, __mmask16 m, __m512 v) {
  _mm512_mask_storeu_ps(p, m, v);
}
// Rounded to nearest even, NaN to 0x7FC0: as c10::BFloat16 rounds a float.
ZORVI_AVX512 inline void store(bf16* p, __mmask16 m, __m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  // The lowest bit that is kept decides ties: 0x3F808000 is even, gets 0x7FFF and stays 0x3F80,
  // while 0x3F818000 is odd, gets 0x8000 and becomes 0x3F82.
  const __m512i odd =
      _mm512_and_si512(_mm512_maskz_srli_epi32(kAll, bits, 16), _mm512_set1_epi32(1));
  __m512i rounded = _mm512_maskz_srli_epi32(
      kAll, _mm512_add_epi32(bits, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF))), 16);
  // The addition can carry out of a NaN: 0x7FFFFFFF would end as 0x8000, a negative zero. NaN
  // lanes are therefore replaced after the rounding.
  rounded = _mm512_mask_mov_epi32(rounded, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q),
                                  _mm512_set1_epi32(0x7FC0));
  _mm256_mask_storeu_epi16(p, m, _mm512_maskz_cvtepi32_epi16(kAll, rounded));
}

template <typename T>
ZORVI_AVX512 void silu_gated_rows(const T* h, T* out, int64_t hidden, int64_t first, int64_t end) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t r = first; r < end; ++r) {
    const T* gate = h + r * 2 * hidden;
    const T* value = gate + hidden;
    T* to = out + r * hidden;
    for (int64_t i = 0; i < hidden; i += 16) {
      // With hidden = 2730 the last pass has 10 values left. The mask must stop the store there,
      // since the next row may belong to another thread.
      const __mmask16 m = lanes16(hidden - i);
      const __m512 g = load(gate + i, m);
      const __m512 e = exp_lanes(_mm512_sub_ps(_mm512_setzero_ps(), g));
      const __m512 silu = _mm512_div_ps(g, _mm512_add_ps(one, e));
      store(to + i, m, _mm512_mul_ps(silu, load(value + i, m)));
    }
  }
}

// The same in 8 lanes.
ZORVI_AVX2 inline __m256 silu_times8(__m256 g, __m256 v) {
  const __m256 e = exp_lanes8(_mm256_sub_ps(_mm256_setzero_ps(), g));
  return _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(_mm256_set1_ps(1.0f), e)), v);
}

template <typename T>
ZORVI_AVX2 void silu_gated_rows_avx2(const T* h, T* out, int64_t hidden, int64_t first,
                                     int64_t end) {
  for (int64_t r = first; r < end; ++r) {
    const T* gate = h + r * 2 * hidden;
    const T* value = gate + hidden;
    T* to = out + r * hidden;
    int64_t i = 0;
    for (; i + 8 <= hidden; i += 8) store8(to + i, silu_times8(load8(gate + i), load8(value + i)));
    if (i < hidden)
      store_first8(
          to + i, hidden - i,
          silu_times8(load_first8(gate + i, hidden - i), load_first8(value + i, hidden - i)));
  }
}

template <typename T>
at::Tensor silu_gated_on_cpu(const at::Tensor& h) {
  // Leading dimensions are flattened: (64, 5460) gives hidden 2730 and 64 rows. silu_gated has
  // refused empty and odd sizes, so neither division here is by zero.
  const int64_t hidden = h.size(-1) / 2, rows = h.numel() / (2 * hidden);
  auto shape = h.sizes().vec();
  shape.back() = hidden;
  at::Tensor out = at::empty(shape, h.options());
  const T* in = h.data_ptr<T>();
  T* to = out.data_ptr<T>();
  // The grain is in rows, 8192 / 2730 = 3 here, and at least 1 for wider rows. Chunks write
  // separate rows of the output, so they need no lock.
  kernels::parallel_for(0, rows, std::max<int64_t>(1, 8192 / hidden),
                        [&](int64_t first, int64_t end) {
                          if (cpu_has_avx512())
                            silu_gated_rows<T>(in, to, hidden, first, end);
                          else
                            silu_gated_rows_avx2<T>(in, to, hidden, first, end);
                        });
  return out;
}

}  // namespace

std::optional<at::Tensor> silu_gated(const at::Tensor& h) {
  if (!cpu_has_avx2() || !h.device().is_cpu() || h.layout() != at::kStrided || h.dim() < 1 ||
      !h.is_contiguous() || h.size(-1) % 2 != 0 || h.numel() == 0)
    return std::nullopt;
  if (h.scalar_type() == at::kFloat) return silu_gated_on_cpu<float>(h);
  if (h.scalar_type() == at::kBFloat16) return silu_gated_on_cpu<bf16>(h);
  return std::nullopt;
}

#else

std::optional<at::Tensor> silu_gated(const at::Tensor&) {
  return std::nullopt;
}

#endif

}  // namespace zorvi::kernels
