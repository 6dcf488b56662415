#pragma once
// One thread setting for every CPU kernel pool in the process.
//
// The model's kernels run on the process's kernel pool (kernel_pool.h), sized by the count set
// here. libtorch's own operators would start OpenMP teams of their own and OpenBLAS a pool sized
// to every core, and the threads of both spin for a while after each call: kernels of the
// libraries alternate within every model step, so a waiting pool's spinning threads take the
// cores the working pool needs. Measured here (15 cores, libtorch's default of 7): a codec frame
// took 57 ms with OpenBLAS left at 15 threads, 9 ms with both pools at 7; at 8 threads a batch-1
// speech-to-text step took 386 ms with OpenBLAS at 8 and 32 ms with OpenBLAS on the calling
// thread. With the kernel pool beside libtorch's teams, the mid-size language model's codec
// decode took 25 to 35 ms against 8 ms with libtorch's threads told not to spin. So OpenBLAS
// and libtorch's operators run on their caller's thread; the hand-written kernels carry the
// work that is worth splitting.

namespace zorvi {

// The cores this process may run on (its affinity mask).
int usable_cpu_cores();

// Sets the kernels' intra-op count to `threads`, and libtorch's operators and OpenBLAS (when
// loaded) to one thread.
void set_cpu_threads(int threads);

// The process default: the kernels at half of libtorch's default count, leaving room for the
// other model threads of concurrent sessions, unless OMP_NUM_THREADS names the count.
void configure_cpu_thread_pools();

// Lets the OpenMP threads that the calling thread's libtorch operators started go. libtorch's
// OpenMP keeps a team per thread that ever ran a parallel operator, idle as long as that thread
// lives; once the process holds more of them than cores, every team sleeps between operators
// instead of spinning (four idle teams made a codec decode 2.4x slower at 4 threads and 7x at
// 12). Only the Python-hosted models' threads start such teams now (KernelTeam::libtorch); call
// it where a thread ends its model work (a session's model thread, a warm-up, a session set up
// on a runtime worker).
void release_kernel_threads();

// Whose threads a share sizes: the kernel pool's part for the calling thread's kernels, or, for
// a model that runs libtorch's operators itself (the Python-hosted scripts), libtorch's team on
// the calling thread as well.
enum class KernelTeam { pool, libtorch };

// One working model thread's share of the cores. Sessions that run side by side each split their
// kernels over the pool; at the full intra-op count each, their tasks outnumber the cores and a
// step's kernels wait on each other's: three mid-size text-to-speech streams at 12 threads on 15
// cores took 4x real time each with a team of their own each, against half of it at 4 threads.
// While shares are held, each holder's kernels split into the intra-op count or, when that many
// would outnumber the cores, the cores divided among the holders (at least one, the holder).
//
// A share counts from its first `apply` until `idle` or its end. The holder calls `apply` on the
// thread that runs its kernels before each step (others come and go between steps), and `idle`
// when it waits for work with no end in sight, as a batched loop with no stream does. `idle` and
// the end, on the same thread, give that thread the intra-op count back.
class KernelThreadShare {
 public:
  explicit KernelThreadShare(KernelTeam team = KernelTeam::pool) : team_(team) {}
  ~KernelThreadShare() { idle(); }
  KernelThreadShare(const KernelThreadShare&) = delete;
  KernelThreadShare& operator=(const KernelThreadShare&) = delete;

  // Counts this share and sizes the calling thread's kernels to it; returns that size.
  int apply();
  void idle();

 private:
  KernelTeam team_;
  bool counted_ = false;
  int libtorch_before_ = 0;  // libtorch's count on this thread before the share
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
