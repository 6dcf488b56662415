#include "model/cpu_threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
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

// The intra-op count set for the process; 0 until set_cpu_threads runs.
std::atomic<int> configured_threads{0};
std::atomic<int> share_holders{0};

int usable_cores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, omp_get_num_procs());
  }();
  return cores;
}

// Without set_cpu_threads, the count libtorch gives before any share was applied (a share lowers
// its own thread's count, which must not lower the next one's).
int intra_op_threads() {
  int wanted = configured_threads.load();
  if (wanted > 0) return wanted;
  const int seen = at::get_num_threads();
  return configured_threads.compare_exchange_strong(wanted, seen) ? seen : wanted;
}

}  // namespace

int kernel_threads_for(int holders) {
  const int wanted = intra_op_threads();
  const int fair = usable_cores() / std::max(1, holders);
  return std::max(1, std::min(wanted, fair));
}

int KernelThreadShare::apply() {
  if (!counted_) {
    share_holders.fetch_add(1);
    counted_ = true;
  }
  // Read libtorch's setting first: its lazy set-up on a new thread would undo ours.
  (void)at::get_num_threads();
  const int threads = kernel_threads_for(share_holders.load());
  // This thread's own setting, not libtorch's process-wide one.
  omp_set_num_threads(threads);
  return threads;
}

void KernelThreadShare::idle() {
  if (!counted_) return;
  share_holders.fetch_sub(1);
  counted_ = false;
  // A pool thread goes on to other work after its session: not with the session's share.
  omp_set_num_threads(intra_op_threads());
}

void set_cpu_threads(int threads) {
  configured_threads.store(threads);
  at::set_num_threads(threads);
  keep_blas_on_calling_thread();
}

void release_kernel_threads() {
  // libgomp frees the calling thread's pool: its threads leave.
  omp_pause_resource(omp_pause_soft, omp_get_initial_device());
}

void configure_cpu_thread_pools() {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) {
    configured_threads.store(at::get_num_threads());
    keep_blas_on_calling_thread();
    return;
  }
  set_cpu_threads(std::max(1, (at::get_num_threads() + 1) / 2));
}

}  // namespace zorvi
