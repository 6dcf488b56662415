#pragma once
// One thread setting for every CPU kernel pool in the process.
//
// libtorch's intra-op setting does not reach OpenBLAS, which keeps a pool of its own sized to
// every core, and whose threads spin for a while after each call, as libtorch's OpenMP threads
// do after each parallel region. Kernels of the two libraries alternate within every model step,
// so the waiting pool's spinning threads take the cores the working pool needs. Measured here
// (15 cores, libtorch's default of 7): a codec frame took 57 ms with OpenBLAS left at 15 threads,
// 9 ms with both pools at 7. Even at equal sizes the two pools cost a batched step dearly: at 8
// threads a batch-1 speech-to-text step took 386 ms with OpenBLAS at 8 and 32 ms with OpenBLAS
// on the calling thread, and the hand-written f32 tiles ran at 381 against 258 GFLOP/s. So
// OpenBLAS runs on its caller's thread: the large f32 products are the hand-written kernels'
// (matvec_kernels.h), and OpenBLAS calls made inside libtorch's parallel regions then nest
// instead of oversubscribing the cores.

namespace zorvi {

// Sets libtorch's intra-op threads to `threads` and OpenBLAS (when loaded) to one thread.
void set_cpu_threads(int threads);

// The process default: libtorch's pool at half of its default, leaving room for the other model
// threads of concurrent sessions, unless OMP_NUM_THREADS names the count; OpenBLAS at one thread.
void configure_cpu_thread_pools();

// Lets the kernel threads that the calling thread's parallel regions started go. libtorch's
// OpenMP keeps a team per thread that ever ran a kernel, idle as long as that thread lives; once
// the process holds more of them than cores, every team sleeps between kernels instead of
// spinning. Measured here: four idle teams beside it made a codec decode 2.4x slower at 4 threads
// and 7x at 12. Call it where a thread ends its model work (a session's model thread, a warm-up,
// a session set up on a runtime worker).
void release_kernel_threads();

// One working model thread's share of the cores. Sessions that run side by side each start a
// team of kernel threads on their own thread; at the full intra-op count their teams outnumber
// the cores, libgomp then makes every team sleep between kernels, and each of the thousands of
// kernels in a step pays a wake-up: three mid-size text-to-speech streams at 12 threads on 15
// cores took 4x real time each, against half of it at 4 threads. While shares are held, each
// holder's team is the intra-op count or, when that many teams would outnumber the cores, the
// cores divided among the holders (at least one thread, the holder itself).
//
// A share counts from its first `apply` until `idle` or its end. The holder calls `apply` on the
// thread that runs its kernels before each step (others come and go between steps), and `idle`
// when it waits for work with no end in sight, as a batched loop with no stream does. `idle` and
// the end, on the same thread, give that thread the intra-op count back.
class KernelThreadShare {
 public:
  KernelThreadShare() = default;
  ~KernelThreadShare() { idle(); }
  KernelThreadShare(const KernelThreadShare&) = delete;
  KernelThreadShare& operator=(const KernelThreadShare&) = delete;

  // Counts this share and sizes the calling thread's team to it; returns that size.
  int apply();
  void idle();

 private:
  bool counted_ = false;
};

// The calling thread's team size for a share when `holders` shares are counted.
int kernel_threads_for(int holders);

// Calls release_kernel_threads when it goes out of scope, however the work before it ends.
class KernelThreadsRelease {
 public:
  KernelThreadsRelease() = default;
  KernelThreadsRelease(const KernelThreadsRelease&) = delete;
  KernelThreadsRelease& operator=(const KernelThreadsRelease&) = delete;
  ~KernelThreadsRelease() { release_kernel_threads(); }
};

}  // namespace zorvi
