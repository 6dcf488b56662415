#include "model/cpu_threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>

namespace zorvi {
namespace {

void keep_blas_on_calling_thread() {
  // Looked up at run time: the BLAS that libtorch loads is chosen by the system's alternatives.
  using SetThreads = void (*)(int);
  if (auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(1);
  }
}

}  // namespace

void set_cpu_threads(int threads) {
  at::set_num_threads(threads);
  keep_blas_on_calling_thread();
}

void release_kernel_threads() {
  // libgomp frees the calling thread's pool: its threads leave.
  omp_pause_resource(omp_pause_soft, omp_get_initial_device());
}

void configure_cpu_thread_pools() {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) {
    keep_blas_on_calling_thread();
    return;
  }
  set_cpu_threads(std::max(1, (at::get_num_threads() + 1) / 2));
}

}  // namespace zorvi
