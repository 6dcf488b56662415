#include "model/kernel_pool.h"

#include <ATen/Parallel.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "model/cpu_threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVI_SPIN_PAUSE() _mm_pause()
#else
#define ZORVI_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace zorvi::kernels {
namespace {

thread_local bool running_task = false;
std::atomic<int> model_threads{0};  // counted by count_kernel_caller

// How long a pool thread looks for the next task before it sleeps. The kernels of one step
// follow each other within microseconds to a few hundred (the serial work between them), the
// steps of a stream 80 ms apart: the look keeps a step's kernels from paying a wake-up each,
// and an idle pool gives its cores back to the sessions' own threads soon after.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(1000);
// How long a caller spins for its last tasks before it yields between looks: a pool thread
// descheduled in the middle of a task would otherwise keep a core from it.
constexpr auto kSpinBeforeYield = std::chrono::microseconds(200);

// One open kernel. Slots are reused: `claim` holds a generation beside the tasks not yet
// claimed, so that a pool thread that read a slot before it was reused cannot claim a task of the
// next kernel with the old one's view of it.
struct alignas(64) Job {
  std::atomic<uint64_t> claim{0};  // generation << 32 | tasks left to claim
  std::atomic<uint32_t> done{0};
  std::atomic<bool> owned{false};
  std::atomic<bool> failed{false};
  uint32_t tasks = 0;
  detail::TaskCall call = nullptr;
  const void* context = nullptr;
  std::exception_ptr error;
};

constexpr uint64_t kTasksMask = 0xffffffffu;

struct alignas(64) Sleeper {
  std::atomic<uint32_t> woken{0};
};

// Every task on the calling thread, in order; the first error is rethrown after the others ran,
// as on the pool.
void run_inline(int64_t tasks, detail::TaskCall call, const void* context) {
  const bool was_running = running_task;
  running_task = true;
  std::exception_ptr error;
  for (int64_t i = 0; i < tasks; ++i) {
    try {
      call(context, i);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  running_task = was_running;
  if (error) std::rethrow_exception(error);
}

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: its threads may be asleep in it while the process ends.
    static Pool* pool = new Pool(std::max(0, usable_cpu_cores() - 1));
    return *pool;
  }

  int threads() const { return started_.load(std::memory_order_relaxed); }

  void run(int64_t tasks, detail::TaskCall call, const void* context) {
    const int slot = threads() == 0 ? -1 : take_slot();
    if (slot < 0) {
      run_inline(tasks, call, context);
      return;
    }
    Job& job = jobs_[static_cast<size_t>(slot)];
    job.tasks = static_cast<uint32_t>(tasks);
    job.call = call;
    job.context = context;
    job.done.store(0, std::memory_order_relaxed);
    job.failed.store(false, std::memory_order_relaxed);
    job.error = nullptr;
    const uint64_t generation = (job.claim.load(std::memory_order_relaxed) >> 32) + 1;
    job.claim.store(generation << 32 | static_cast<uint64_t>(tasks), std::memory_order_release);
    open_.fetch_or(uint64_t{1} << slot, std::memory_order_seq_cst);
    wake(static_cast<int>(std::min<int64_t>(tasks - 1, threads())));

    // The caller claims tasks as the pool threads do, so whatever no thread came for is its own.
    while (claim_and_run(slot)) {
    }
    const auto spin_start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (uint32_t n = 0; job.done.load(std::memory_order_acquire) != tasks; ++n) {
      if (yielding) {
        std::this_thread::yield();
      } else {
        ZORVI_SPIN_PAUSE();
        if (n % 64 == 0 && std::chrono::steady_clock::now() - spin_start > kSpinBeforeYield)
          yielding = true;
      }
    }
    std::exception_ptr error = std::move(job.error);
    job.error = nullptr;
    job.owned.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
  }

 private:
  explicit Pool(int threads) : sleepers_(static_cast<size_t>(threads)) {
    for (int i = 0; i < threads; ++i) {
      try {
        std::thread thread([this, i] { work(i); });
        pthread_setname_np(thread.native_handle(), ("kernel-" + std::to_string(i)).c_str());
        thread.detach();
      } catch (const std::system_error&) {
        break;  // out of threads: the kernels split over those that started
      }
      started_.store(i + 1, std::memory_order_relaxed);  // read by the threads already started
    }
  }

  int take_slot() {
    // Start where this thread's last kernel was: a model thread keeps its slot, and concurrent
    // callers rarely meet on one.
    thread_local int last = -1;
    if (last < 0) last = static_cast<int>(next_home_.fetch_add(1) % kSlots);
    for (int k = 0; k < kSlots; ++k) {
      const int slot = (last + k) % kSlots;
      bool expected = false;
      if (jobs_[static_cast<size_t>(slot)].owned.compare_exchange_strong(
              expected, true, std::memory_order_acquire)) {
        last = slot;
        return slot;
      }
    }
    return -1;
  }

  // Claims one task of the job in `slot` and runs it; false when none was left.
  bool claim_and_run(int slot) {
    Job& job = jobs_[static_cast<size_t>(slot)];
    uint64_t claim = job.claim.load(std::memory_order_acquire);
    while ((claim & kTasksMask) != 0) {
      if (!job.claim.compare_exchange_weak(claim, claim - 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        continue;
      const int64_t left = static_cast<int64_t>(claim & kTasksMask) - 1;
      // The last task's claimer closes the slot before it runs the task: the job cannot end,
      // and the slot be reused, before then.
      if (left == 0) open_.fetch_and(~(uint64_t{1} << slot), std::memory_order_seq_cst);
      // Tasks go out in order: the first claim takes task 0.
      const int64_t task = static_cast<int64_t>(job.tasks) - 1 - left;
      const bool was_running = running_task;
      running_task = true;
      try {
        job.call(job.context, task);
      } catch (...) {
        if (!job.failed.exchange(true)) job.error = std::current_exception();
      }
      running_task = was_running;
      job.done.fetch_add(1, std::memory_order_acq_rel);
      return true;
    }
    return false;
  }

  // Runs a task of an open job, if one has a task left; false when none ran.
  bool run_any(int& start) {
    uint64_t open = open_.load(std::memory_order_acquire);
    while (open != 0) {
      const int slot = (std::countr_zero(std::rotr(open, start)) + start) % kSlots;
      if (claim_and_run(slot)) {
        start = (slot + 1) % kSlots;  // the next look starts past it: callers share the threads
        return true;
      }
      open &= ~(uint64_t{1} << slot);
    }
    return false;
  }

  void work(int index) {
    // Nothing of libtorch's or libgomp's here: a process that ends just after its first kernel
    // tears their state down while these threads start, and their set-up on a new thread would
    // then write into freed memory (seen as a corrupted heap at exit in short tests).
    running_task = true;
    int start = index % kSlots;
    // The look before sleeping counts from the last task run, not from the last open kernel
    // seen: a thread the kernels do not need (all their tasks taken when it looks) goes to sleep
    // instead of spinning on a core beside the ones that work.
    auto last_task = std::chrono::steady_clock::now();
    for (uint32_t n = 1;; ++n) {
      if (run_any(start)) {
        last_task = std::chrono::steady_clock::now();
        continue;
      }
      ZORVI_SPIN_PAUSE();
      // With several model threads at work, each of them is on a core too: pool threads that
      // look for work beyond the cores they leave would take the model threads' cores.
      const bool beyond_cores =
          threads() - sleeping_.load(std::memory_order_relaxed) >
          usable_cpu_cores() - std::max(1, model_threads.load(std::memory_order_relaxed));
      if (beyond_cores ||
          (n % 64 == 0 && std::chrono::steady_clock::now() - last_task > kLookBeforeSleep)) {
        sleep(index);
        last_task = std::chrono::steady_clock::now();
      }
    }
  }

  void sleep(int index) {
    Sleeper& me = sleepers_[static_cast<size_t>(index)];
    {
      std::lock_guard lock(sleep_mutex_);
      me.woken.store(0, std::memory_order_relaxed);
      asleep_.push_back(index);
      sleeping_.fetch_add(1, std::memory_order_seq_cst);
    }
    // A kernel opened between the last look and the count above saw no sleeper: look once more.
    if (open_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard lock(sleep_mutex_);
      for (size_t i = 0; i < asleep_.size(); ++i) {
        if (asleep_[i] == index) {
          asleep_[i] = asleep_.back();
          asleep_.pop_back();
          sleeping_.fetch_sub(1, std::memory_order_seq_cst);
          return;
        }
      }
      // Already woken: fall through to take the wake-up.
    }
    me.woken.wait(0, std::memory_order_acquire);
  }

  // Wakes sleeping threads for `helpers` tasks.
  void wake(int helpers) {
    const int asleep = sleeping_.load(std::memory_order_seq_cst);
    if (helpers <= 0 || asleep == 0) return;
    // Threads awake but busy come back within a task: only the tasks beyond them need a wake-up,
    // which costs the caller a system call.
    int wanted = helpers - (threads() - asleep);
    if (wanted <= 0) return;
    std::lock_guard lock(sleep_mutex_);
    while (wanted-- > 0 && !asleep_.empty()) {
      Sleeper& s = sleepers_[static_cast<size_t>(asleep_.back())];
      asleep_.pop_back();
      sleeping_.fetch_sub(1, std::memory_order_seq_cst);
      s.woken.store(1, std::memory_order_release);
      s.woken.notify_one();
    }
  }

  static constexpr int kSlots = 64;
  std::array<Job, kSlots> jobs_;
  alignas(64) std::atomic<uint64_t> open_{0};  // a bit per slot with tasks to claim
  alignas(64) std::atomic<int> sleeping_{0};
  std::atomic<uint32_t> next_home_{0};
  std::vector<Sleeper> sleepers_;  // one per thread that may start; never resized
  std::atomic<int> started_{0};
  std::mutex sleep_mutex_;
  std::vector<int> asleep_;
};

}  // namespace

bool in_kernel_task() {
  return running_task;
}

namespace {
std::atomic<int> process_threads{0};
thread_local int thread_threads = 0;
}  // namespace

int kernel_threads() {
  int threads = process_threads.load(std::memory_order_relaxed);
  if (threads > 0) return threads;
  const int seen = std::max(1, at::get_num_threads());
  return process_threads.compare_exchange_strong(threads, seen) ? seen : threads;
}

void set_kernel_threads(int threads) {
  process_threads.store(std::max(1, threads));
}

void set_thread_kernel_threads(int threads) {
  thread_threads = std::max(0, threads);
}

void count_kernel_caller(int change) {
  model_threads.fetch_add(change);
}

int kernel_team_size() {
  if (running_task) return 1;
  return thread_threads > 0 ? thread_threads : kernel_threads();
}

int kernel_pool_threads() {
  return Pool::get().threads();
}

namespace detail {

void run_kernel_tasks(int64_t tasks, TaskCall call, const void* context) {
  if (tasks <= 0) return;
  // A slot counts at most 2^32 - 1 tasks; kernels split into about as many as there are threads.
  if (tasks == 1 || running_task || tasks > static_cast<int64_t>(kTasksMask)) {
    run_inline(tasks, call, context);
    return;
  }
  Pool::get().run(tasks, call, context);
}

}  // namespace detail
}  // namespace zorvi::kernels
