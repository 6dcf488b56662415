#include "model/cpu_threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "model/kernel_pool.h"

namespace zorvi {
namespace {

void keep_blas_on_calling_thread() {
  // Looked up at run time: the BLAS that libtorch loads is chosen by the system's alternatives.
  using SetThreads = void (*)(int);
  if (auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(1);
  }
}

std::atomic<int> share_holders{0};

}  // namespace

int usable_cpu_cores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, omp_get_num_procs());
  }();
  return cores;
}

int kernel_threads_for(int holders) {
  const int wanted = kernels::kernel_threads();
  const int fair = usable_cpu_cores() / std::max(1, holders);
  return std::max(1, std::min(wanted, fair));
}

int KernelThreadShare::apply() {
  if (!counted_) {
    share_holders.fetch_add(1);
    kernels::count_kernel_caller(1);
    counted_ = true;
  }
  const int threads = kernel_threads_for(share_holders.load());
  kernels::set_thread_kernel_threads(threads);
  // Read libtorch's setting first: its lazy set-up on a new thread would undo ours.
  if (libtorch_before_ == 0) libtorch_before_ = at::get_num_threads();
  // This thread's own setting, not libtorch's process-wide one, which a Python script may have
  // raised: a team of libtorch's beside the pool would spin on the pool's cores.
  omp_set_num_threads(team_ == KernelTeam::libtorch ? threads : 1);
  return threads;
}

void KernelThreadShare::idle() {
  if (!counted_) return;
  share_holders.fetch_sub(1);
  kernels::count_kernel_caller(-1);
  counted_ = false;
  // A pool thread goes on to other work after its session: not with the session's share.
  kernels::set_thread_kernel_threads(0);
  if (libtorch_before_ > 0) {
    omp_set_num_threads(libtorch_before_);
    libtorch_before_ = 0;
  }
}

void set_cpu_threads(int threads) {
  kernels::set_kernel_threads(threads);
  at::set_num_threads(1);
  keep_blas_on_calling_thread();
}

void release_kernel_threads() {
  // libgomp frees the calling thread's pool: its threads leave.
  omp_pause_resource(omp_pause_soft, omp_get_initial_device());
}

void configure_cpu_thread_pools() {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) {
    set_cpu_threads(at::get_num_threads());
    return;
  }
  set_cpu_threads(std::max(1, (at::get_num_threads() + 1) / 2));
}

}  // namespace zorvi
