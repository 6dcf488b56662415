#pragma once
// The kernel instruction-set levels a test runs through on this CPU, so that each form of a
// kernel is checked where the machine has it, not only the best one.

#include <string>
#include <vector>

#include "model/cpu_features.h"

namespace zorvi::testing {

// Every level from the library's own ops (baseline) up to what this CPU has.
inline std::vector<kernels::KernelIsa> kernel_isas_here() {
  std::vector<kernels::KernelIsa> levels;
  for (int level = 0; level <= static_cast<int>(kernels::cpu_kernel_isa()); ++level)
    levels.push_back(static_cast<kernels::KernelIsa>(level));
  return levels;
}

inline std::string kernel_isa_name(kernels::KernelIsa isa) {
  switch (isa) {
    case kernels::KernelIsa::baseline:
      return "baseline";
    case kernels::KernelIsa::avx2:
      return "avx2";
    case kernels::KernelIsa::avx512:
      return "avx512";
    case kernels::KernelIsa::avx512_bf16:
      return "avx512_bf16";
  }
  return "unknown";
}

}  // namespace zorvi::testing
