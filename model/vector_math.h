#pragma once
// What the hand-written AVX-512 kernels share: the target attributes their functions are
// compiled for (the rest of the library is built for the baseline x86-64, and each kernel is
// chosen at run time from the CPU's features), and math on 16 f32 lanes.

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZORVI_X86_KERNELS 1
#define ZORVI_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define ZORVI_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

#include <cstdint>

namespace zorvi::kernels {

// Lanes [0, n) of a mask, n clamped to the register width (none for n <= 0).
inline __mmask16 lanes16(int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : n <= 0 ? 0u : (1u << n) - 1u);
}
inline __mmask32 lanes32(int64_t n) {
  return static_cast<__mmask32>(n >= 32 ? 0xFFFFFFFFu : n <= 0 ? 0u : (1u << n) - 1u);
}

// e^x in 16 lanes to a few ulps: x = n·ln2 + r with |r| ≤ ln2/2, a degree-7 polynomial for e^r,
// then the scale by 2^n. Lanes below -104 give 0 (-inf included),
// NaN stays NaN.
ZORVI_AVX512 inline __m512 exp_lanes(__m512 x) {
  constexpr __mmask16 all = 0xFFFF;
  const __m512 low = _mm512_set1_ps(-104.0f);
  x = _mm512_mask_max_ps(low, all, low, x);  // NaN in x passes through as the second operand
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  const __m512 n =
      _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_mask_scalef_ps(p, all, p, n);
}

}  // namespace zorvi::kernels

#endif
