#pragma once
// What the hand-written CPU kernels may use on the machine they run on.
//
// Each kernel has an AVX-512 form and an AVX2 form (with fma) where it matters, and the library's
// own op below both. Without its own form on a CPU without AVX-512 a model fell back to the
// library everywhere: the mid-size bf16 language-model step took 448 ms at 12 threads on an
// AVX2 machine, against 10 to 16 ms with the AVX-512 kernels on another.

#include <atomic>

namespace zorvi::kernels {

// Instruction sets in the order the kernels prefer them; each includes those before it.
enum class KernelIsa : int {
  baseline = 0,
  avx2 = 1,         // AVX2 with fma: the 8-lane kernels
  avx512 = 2,       // AVX-512 with byte and vector-length forms: the 16-lane kernels
  avx512_bf16 = 3,  // and its bf16 dot product: the bf16 many-lane kernels
};

// What this CPU has.
inline KernelIsa cpu_kernel_isa() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const KernelIsa isa = [] {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
      return KernelIsa::baseline;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl"))
      return KernelIsa::avx2;
    return __builtin_cpu_supports("avx512bf16") ? KernelIsa::avx512_bf16 : KernelIsa::avx512;
  }();
  return isa;
#else
  return KernelIsa::baseline;
#endif
}

namespace detail {
inline std::atomic<int> kernel_isa_cap{static_cast<int>(KernelIsa::avx512_bf16)};
}

// What the kernels use: the CPU's set, or less while a KernelIsaCap holds.
inline KernelIsa kernel_isa() {
  const int cap = detail::kernel_isa_cap.load(std::memory_order_relaxed);
  const int cpu = static_cast<int>(cpu_kernel_isa());
  return static_cast<KernelIsa>(cpu < cap ? cpu : cap);
}

// Keeps the kernels at or below `cap` while it lives, so that a test runs each form the CPU has.
// Set it only while no kernel runs.
class KernelIsaCap {
 public:
  explicit KernelIsaCap(KernelIsa cap)
      : before_(detail::kernel_isa_cap.exchange(static_cast<int>(cap))) {}
  ~KernelIsaCap() { detail::kernel_isa_cap.store(before_); }
  KernelIsaCap(const KernelIsaCap&) = delete;
  KernelIsaCap& operator=(const KernelIsaCap&) = delete;

 private:
  int before_;
};

inline bool cpu_has_avx2() {
  return kernel_isa() >= KernelIsa::avx2;
}
inline bool cpu_has_avx512() {
  return kernel_isa() >= KernelIsa::avx512;
}
inline bool cpu_has_bf16_dot() {
  return kernel_isa() >= KernelIsa::avx512_bf16;
}

}  // namespace zorvi::kernels
