#include "model/cpu_threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>

namespace zorvi {
namespace {

void set_blas_threads(int threads) {
  // Looked up at run time: the BLAS that libtorch loads is chosen by the system's alternatives.
  using SetThreads = void (*)(int);
  if (auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(threads);
  }
}

}  // namespace

void set_cpu_threads(int threads) {
  at::set_num_threads(threads);
  set_blas_threads(threads);
}

void align_cpu_thread_pools() { set_blas_threads(at::get_num_threads()); }

}  // namespace zorvi
