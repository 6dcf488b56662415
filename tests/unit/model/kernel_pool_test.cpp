#include "model/kernel_pool.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/parallel_chunks.h"
#include "tests/unit/model/process_threads.h"

namespace zorvi::kernels {
namespace {

using testing::process_threads;

// Kernels of many threads at once, each of its own size: every task of every kernel runs exactly
// once and the caller returns only after all of its own have run. Slots are reused thousands of
// times here, so a pool thread that took a task of a finished kernel would show as a count off
// by one.
TEST(KernelPool, EveryTaskOfConcurrentKernelsRunsOnce) {
  constexpr int kCallers = 6, kKernels = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int k = 0; k < kKernels; ++k) {
        const int64_t tasks = 1 + (k * 7 + c) % 23;
        std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
        run_kernel_tasks(tasks, [&](int64_t t) { runs[static_cast<size_t>(t)].fetch_add(1); });
        for (const auto& r : runs)
          if (r.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A pool that has gone to sleep wakes for the next kernel: four tasks that each wait for the
// other three can only end if three pool threads joined the caller.
TEST(KernelPool, SleepingThreadsWakeForTheNextKernel) {
  if (kernel_pool_threads() < 3) GTEST_SKIP() << "fewer than 4 cores";
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough to fall asleep
    std::atomic<int> arrived{0};
    std::atomic<bool> all_met{true};
    run_kernel_tasks(4, [&](int64_t) {
      arrived.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 4)
        if (std::chrono::steady_clock::now() > until) {
          all_met = false;
          return;
        }
    });
    EXPECT_TRUE(all_met.load()) << "round " << round;
  }
}

// A task's exception reaches the caller after the other tasks ran, and the pool goes on.
TEST(KernelPool, ATasksErrorReachesTheCallerAfterTheOthersRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(run_kernel_tasks(8,
                                [&](int64_t t) {
                                  ran.fetch_add(1);
                                  if (t == 5) throw std::runtime_error("task 5 failed");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 8);
  ran = 0;
  run_kernel_tasks(8, [&](int64_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 8);
}

// A kernel called inside a task runs on that task's thread, whole: the pool is not asked for
// threads that are all busy with the outer kernel.
TEST(KernelPool, AKernelInsideATaskRunsOnItsThread) {
  const int before = kernel_threads();
  set_kernel_threads(4);
  std::atomic<int> inner_calls{0}, wrong{0};
  run_kernel_tasks(4, [&](int64_t) {
    if (!in_kernel_task() || kernel_team_size() != 1) wrong.fetch_add(1);
    const auto outer = std::this_thread::get_id();
    parallel_for(0, 1000, 1, [&](int64_t a, int64_t b) {
      if (a != 0 || b != 1000 || std::this_thread::get_id() != outer) wrong.fetch_add(1);
      inner_calls.fetch_add(1);
    });
  });
  set_kernel_threads(before);
  EXPECT_FALSE(in_kernel_task());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(inner_calls.load(), 4);
}

// Model threads running kernels side by side start no threads of their own: the process holds
// the pool once, not a team per thread.
TEST(KernelPool, ConcurrentModelThreadsShareOnePool) {
  const int saved = kernel_threads();
  set_kernel_threads(4);
  run_kernel_tasks(2, [](int64_t) {});  // the pool exists from here
  const int before = process_threads();
  constexpr int kModelThreads = 5;
  std::vector<std::thread> model_threads;
  std::atomic<int> running{0};
  std::atomic<int> most{0}, wrong_team{0};
  for (int i = 0; i < kModelThreads; ++i) {
    model_threads.emplace_back([&] {
      if (kernel_team_size() != 4) wrong_team.fetch_add(1);  // a new thread takes the set count
      running.fetch_add(1);
      while (running.load() < kModelThreads) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) {
        parallel_for(0, 64, 1, [](int64_t, int64_t) {});
        int seen = process_threads(), m = most.load();
        while (seen > m && !most.compare_exchange_weak(m, seen)) {
        }
      }
    });
  }
  for (auto& t : model_threads) t.join();
  set_kernel_threads(saved);
  EXPECT_EQ(wrong_team.load(), 0);
  EXPECT_LE(most.load(), before + kModelThreads);
}

// The even split covers [begin, end) once in as many ranges as the thread's team, none shorter
// than the grain, as ATen's parallel_for does.
TEST(KernelPool, ParallelForSplitsEvenlyOverTheTeam) {
  const int before = kernel_threads();
  struct Case {
    int threads;
    int64_t begin, end, grain;
    int64_t ranges;
  };
  for (const Case c : {Case{4, 0, 100, 1, 4}, Case{4, 10, 17, 1, 4}, Case{4, 0, 100, 40, 3},
                       Case{4, 0, 100, 100, 1}, Case{4, 0, 99, 100, 1}, Case{1, 0, 100, 1, 1},
                       Case{12, 0, 5, 1, 5}, Case{3, 5, 5, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, [" + std::to_string(c.begin) + ", " +
                 std::to_string(c.end) + ") grain " + std::to_string(c.grain));
    set_kernel_threads(c.threads);
    std::vector<std::atomic<int>> done(static_cast<size_t>(c.end));
    std::atomic<int64_t> ranges{0};
    parallel_for(c.begin, c.end, c.grain, [&](int64_t a, int64_t b) {
      ranges.fetch_add(1);
      for (int64_t i = a; i < b; ++i) done[static_cast<size_t>(i)].fetch_add(1);
    });
    EXPECT_EQ(ranges.load(), c.ranges);
    for (int64_t i = 0; i < c.end; ++i)
      EXPECT_EQ(done[static_cast<size_t>(i)].load(), i >= c.begin ? 1 : 0) << i;
  }
  set_kernel_threads(before);
}

// A process may end just after its first kernel, while the pool's threads are still starting:
// they must not set up another library's state then (libgomp's, torn down by the exit, showed as
// a corrupted heap at exit in about one short test process of thirty under load, so this
// catches it at times only). Each run is a fresh process, so that the pool starts in it.
TEST(KernelPoolDeathTest, AProcessEndsCleanlyJustAfterItsFirstKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(
        {
          set_kernel_threads(4);
          std::atomic<int> ran{0};
          run_kernel_tasks(4, [&](int64_t) { ran.fetch_add(1); });
          std::exit(ran.load() == 4 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

}  // namespace
}  // namespace zorvi::kernels
