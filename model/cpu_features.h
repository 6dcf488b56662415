#pragma once
// What the hand-written CPU kernels may use on the machine they run on.

namespace zorvi::kernels {

// AVX-512 with byte and vector-length forms (the f32 kernels).
inline bool cpu_has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vl");
  return ok;
#else
  return false;
#endif
}

// AVX-512 with its bf16 dot product (the bf16 kernels).
inline bool cpu_has_bf16_dot() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ok = cpu_has_avx512() && __builtin_cpu_supports("avx512bf16");
  return ok;
#else
  return false;
#endif
}

}  // namespace zorvi::kernels
