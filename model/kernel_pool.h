#pragma once
// One pool of kernel threads for the whole process, shared by every model thread.
//
// libgomp gives each thread that starts a parallel region a team of its own. With the model
// threads of several sessions (text-to-speech streams, speech-to-text connections, the batched
// loops) each holding a team, the process holds many more kernel threads than cores; libgomp then
// makes every team sleep between regions and each of the thousands of kernels in a step pays a
// wake-up, or, sized down to a share of the cores each, a team's cores sit idle while its model
// thread does serial work. Here the kernels of every model thread go to one set of threads, one
// fewer than the cores (the caller works too): a thread that has finished its part takes part in
// whichever kernel is open next, of any session, and sleeps once none has come for a while.
//
//   run_kernel_tasks(4, [&](int64_t task) { ... });  // tasks 0..3, on the caller and the pool
//
// How many tasks a kernel splits into is the calling thread's intra-op count
// (`kernel_team_size`): the process's count (set_cpu_threads), or the thread's own while it holds
// a share of the cores (KernelThreadShare).

#include <cstdint>
#include <type_traits>
#include <utility>

namespace zorvi::kernels {

// Runs task(i) for every i in [0, tasks), each once, on the calling thread and the pool threads
// that come free, and returns when all have run; rethrows the first exception a task threw (the
// other tasks still run). Within a task, a nested call runs its tasks on its own thread.
template <class F>
void run_kernel_tasks(int64_t tasks, const F& task);

// Whether the calling thread is running a kernel task.
bool in_kernel_task();

// The tasks a kernel started on this thread splits into: the thread's intra-op count, one inside
// a task.
int kernel_team_size();

// The process's intra-op count: what set_kernel_threads set, or else libtorch's default count.
int kernel_threads();
void set_kernel_threads(int threads);

// The calling thread's own intra-op count in place of the process's; 0 goes back to it.
void set_thread_kernel_threads(int threads);

// Counts a model thread that runs kernels beside others in (+1) or out (-1): each is on a core
// of its own, so the pool keeps no more threads looking for work than the cores they leave.
void count_kernel_caller(int change);

// The pool's own threads (the cores the process may use, less one for the caller).
int kernel_pool_threads();

namespace detail {
using TaskCall = void (*)(const void* context, int64_t task);
void run_kernel_tasks(int64_t tasks, TaskCall call, const void* context);
}  // namespace detail

template <class F>
void run_kernel_tasks(int64_t tasks, const F& task) {
  detail::run_kernel_tasks(
      tasks, [](const void* context, int64_t i) { (*static_cast<const F*>(context))(i); }, &task);
}

}  // namespace zorvi::kernels
