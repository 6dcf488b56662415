#pragma once
// What the hand-written kernels share: the target attributes their functions are compiled for
// (the rest of the library is built for the baseline x86-64, and each kernel is chosen at run
// time from the CPU's features), and math on 16 f32 lanes (AVX-512) and on 8 (AVX2).

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZORVI_X86_KERNELS 1
#define ZORVI_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define ZORVI_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define ZORVI_AVX2 __attribute__((target("avx2,fma")))

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zorvi::kernels {

// Lanes [0, n) of a mask, n clamped to the register width (none for n <= 0).
inline __mmask16 lanes16(int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : n <= 0 ? 0u : (1u << n) - 1u);
}
inline __mmask32 lanes32(int64_t n) {
  return static_cast<__mmask32>(n >= 32 ? 0xFFFFFFFFu : n <= 0 ? 0u : (1u << n) - 1u);
}

// The series of the exponentials below, shared by their 16- and 8-lane forms so both give the
// same bits: x = n·ln2 + r, ln2 split in a high part exact in f32 and a low correction, and the
// Horner coefficients of the polynomial in r, highest degree first.
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kExpLn2High = 0.693359375f, kExpLn2Low = -2.12194440e-4f;
inline constexpr float kExpSeries[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                       4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
inline constexpr float kExpm1Ln2High = 0.693145751953125f, kExpm1Ln2Low = 1.428606820309417e-6f;
inline constexpr float kExpm1Series[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120,
                                         1.0f / 24,   1.0f / 6,   0.5f};

// e^x in 16 lanes to a few ulps: x = n·ln2 + r with |r| ≤ ln2/2, a degree-7 polynomial for e^r,
// then the scale by 2^n. Lanes below -104 give 0 (-inf included),
// NaN stays NaN.
ZORVI_AVX512 inline __m512 exp_lanes(__m512 x) {
  constexpr __mmask16 all = 0xFFFF;
  const __m512 low = _mm512_set1_ps(-104.0f);
  x = _mm512_mask_max_ps(low, all, low, x);  // NaN in x passes through as the second operand
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(kLog2e));
  const __m512 n =
      _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpLn2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpLn2Low), r);
  __m512 p = _mm512_set1_ps(kExpSeries[0]);
#pragma GCC unroll 8
  for (size_t i = 1; i < std::size(kExpSeries); ++i)
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpSeries[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_mask_scalef_ps(p, all, p, n);
}

// Lanes [0, n) of an 8-lane mask for the masked loads and stores, n clamped as for lanes16.
ZORVI_AVX2 inline __m256i lanes8(int64_t n) {
  const int clamped = static_cast<int>(n >= 8 ? 8 : n <= 0 ? 0 : n);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(clamped), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Sum of the 8 lanes: the halves, then pairs, then the last two.
ZORVI_AVX2 inline float lane_sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The largest of the 8 lanes (NaN lanes ignored unless all are NaN).
ZORVI_AVX2 inline float lane_max8(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Keeps the product in v from fusing with the add that follows into one fma: the 8-lane forms
// that give a plain loop's bits round each product on its own, as the loop (built without fma)
// does, and the fma target of their functions lets the compiler fuse them otherwise.
ZORVI_AVX2 inline void keep_unfused(__m256& v) {
  asm("" : "+x"(v));
}

// 8 bf16 values (the upper halves of f32s) widened to f32, exact.
ZORVI_AVX2 inline __m256 widen_bf16x8(__m128i raw) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

// 8 f32 rounded to bf16 to nearest, ties to even, NaN to the library's quiet NaN (0x7FC0): the
// rounding of c10::BFloat16's conversion.
ZORVI_AVX2 inline __m128i narrow_bf16x8(__m256 v) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(0x7FFF)), odd), 16);
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  const __m256i halves = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7FC0), nan);
  // Pack the low 16 bits of each lane: both 128-bit halves, then their order.
  const __m256i packed = _mm256_packus_epi32(halves, halves);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// 2^e for integer lanes e in [-126, 127].
ZORVI_AVX2 inline __m256 power_of_two8(__m256i e) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}

// e^x in 8 lanes, the polynomial of exp_lanes; 2^n is applied in two halves so that results
// below the smallest normal float come out as the subnormals they are. Lanes below -104 give 0,
// above 89 infinity, NaN stays NaN.
ZORVI_AVX2 inline __m256 exp_lanes8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-104.0f), x);  // NaN in x passes through as the second operand
  x = _mm256_min_ps(_mm256_set1_ps(89.0f), x);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2Low), r);
  __m256 p = _mm256_set1_ps(kExpSeries[0]);
#pragma GCC unroll 8
  for (size_t i = 1; i < std::size(kExpSeries); ++i)
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpSeries[i]));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i whole = _mm256_cvtps_epi32(n);
  const __m256i half = _mm256_srai_epi32(whole, 1);
  return _mm256_mul_ps(_mm256_mul_ps(p, power_of_two8(half)),
                       power_of_two8(_mm256_sub_epi32(whole, half)));
}

// expm1(x) for x <= 0 (NaN passes through): x = n·ln 2 + r with |r| <= ln 2 / 2, expm1(r) by
// its series to r^7 (error below 1e-8 relative), then 2^n · expm1(r) + (2^n - 1) with one
// rounding. Below -88 the result is -1 in f32 anyway. The masked forms with every lane set keep
// g++ 12 from warning about the undefined register the unmasked forms use.
ZORVI_AVX512 inline __m512 expm1_nonpositive(__m512 x) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 zero = _mm512_setzero_ps(), floor = _mm512_set1_ps(-88.0f);
  // max(a, b) and min(a, b) return b when either is NaN: NaN stays NaN.
  x = _mm512_mask_max_ps(zero, kAll, floor, _mm512_mask_min_ps(zero, kAll, zero, x));
  const __m512 n = _mm512_mask_roundscale_ps(zero, kAll, _mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpm1Ln2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpm1Ln2Low), r);
  __m512 p = _mm512_set1_ps(kExpm1Series[0]);
#pragma GCC unroll 8
  for (size_t i = 1; i < std::size(kExpm1Series); ++i)
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpm1Series[i]));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r);
  const __m512 scale = _mm512_mask_scalef_ps(zero, kAll, _mm512_set1_ps(1.0f), n);
  return _mm512_fmadd_ps(scale, p, _mm512_sub_ps(scale, _mm512_set1_ps(1.0f)));
}

ZORVI_AVX512 inline __m512 elu(__m512 x, __m512 alpha) {
  const __mmask16 positive = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ);
  return _mm512_mask_mov_ps(_mm512_mul_ps(alpha, expm1_nonpositive(x)), positive, x);
}

// expm1(x) for x <= 0 in 8 lanes, the operations of the 16-lane form above in the same
// order, so both give the same bits (NaN passes through). At n = -127 (x below -87.68) 2^n
// comes out as 0 instead of 2^-127: either gives -1 once rounded.
ZORVI_AVX2 inline __m256 expm1_nonpositive8(__m256 x) {
  // max(a, b) and min(a, b) return b when either is NaN: NaN stays NaN.
  x = _mm256_max_ps(_mm256_set1_ps(-88.0f), _mm256_min_ps(_mm256_setzero_ps(), x));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpm1Ln2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpm1Ln2Low), r);
  __m256 p = _mm256_set1_ps(kExpm1Series[0]);
#pragma GCC unroll 8
  for (size_t i = 1; i < std::size(kExpm1Series); ++i)
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpm1Series[i]));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r);
  const __m256 scale = power_of_two8(_mm256_cvtps_epi32(n));
  return _mm256_fmadd_ps(scale, p, _mm256_sub_ps(scale, _mm256_set1_ps(1.0f)));
}

// elu(x, alpha) in 8 lanes: x above zero, alpha · expm1(x) elsewhere (NaN included).
ZORVI_AVX2 inline __m256 elu8(__m256 x, __m256 alpha) {
  const __m256 positive = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_blendv_ps(_mm256_mul_ps(alpha, expm1_nonpositive8(x)), x, positive);
}

// The first n (0 to 8) of the bf16 values at p widened to f32, zeros past them: AVX2 has no
// 16-bit masked load, and a full one would read past the end of a row.
ZORVI_AVX2 inline __m256 widen_first_bf16x8(const void* p, int64_t n) {
  alignas(16) uint16_t part[8] = {};
  __builtin_memcpy(part, p, static_cast<size_t>(n) * sizeof(uint16_t));
  return widen_bf16x8(_mm_load_si128(reinterpret_cast<const __m128i*>(part)));
}

// 8 f32 or bf16 values as f32 lanes and back (bf16 rounded as c10 rounds), whole or the first n
// (any n; none for n <= 0, all 8 from 8 on) with zeros loaded past them. AVX2 has no masked
// 16-bit loads and stores: a short bf16 run goes through a small copy.
ZORVI_AVX2 inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
ZORVI_AVX2 inline __m256 load8(const c10::BFloat16* p) {
  return widen_bf16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
ZORVI_AVX2 inline __m256 load_first8(const float* p, int64_t n) {
  return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, lanes8(n));
}
ZORVI_AVX2 inline __m256 load_first8(const c10::BFloat16* p, int64_t n) {
  return n >= 8 ? load8(p) : widen_first_bf16x8(p, std::max<int64_t>(0, n));
}
ZORVI_AVX2 inline void store8(float* p, __m256 v) {
  _mm256_storeu_ps(p, v);
}
ZORVI_AVX2 inline void store8(c10::BFloat16* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), narrow_bf16x8(v));
}
ZORVI_AVX2 inline void store_first8(float* p, int64_t n, __m256 v) {
  if (n >= 8)
    _mm256_storeu_ps(p, v);
  else
    _mm256_maskstore_ps(p, lanes8(n), v);
}
ZORVI_AVX2 inline void store_first8(c10::BFloat16* p, int64_t n, __m256 v) {
  if (n >= 8) {
    store8(p, v);
    return;
  }
  alignas(16) uint16_t part[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(part), narrow_bf16x8(v));
  __builtin_memcpy(p, part, static_cast<size_t>(std::max<int64_t>(0, n)) * sizeof(uint16_t));
}

}  // namespace zorvi::kernels

#endif
