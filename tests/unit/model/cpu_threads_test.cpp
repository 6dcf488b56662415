#include "model/cpu_threads.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model/kernel_pool.h"
#include "tests/unit/model/process_threads.h"

namespace zorvi {
namespace {

using testing::process_threads;

// Waits up to 30 s for the count to come down to `wanted` (threads leave on their own time).
int threads_after_leaving(int wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int now = process_threads();
  while (now > wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = process_threads();
  }
  return now;
}

// A thread that ran one of libtorch's own parallel operators on four threads keeps their team
// while it lives; released, the team's threads leave, and the next operator on that thread starts
// a team again and gives the same result.
TEST(CpuThreads, ReleasedKernelThreadsLeaveAndComeBackForTheNextKernel) {
  // Large enough for libtorch to split the sum over its threads.
  const auto x = at::randn({1 << 20}), y = at::randn({1 << 20});
  const int saved = at::get_num_threads();
  at::set_num_threads(4);
  int alone = 0, with_team = 0, released = 0, again = 0;
  bool same = false;
  std::thread worker([&] {
    alone = process_threads();
    const at::Tensor first = x + y;
    with_team = process_threads();
    release_kernel_threads();
    released = threads_after_leaving(alone);
    const at::Tensor second = x + y;
    again = process_threads();
    same = at::equal(first, second);
    release_kernel_threads();
  });
  worker.join();
  at::set_num_threads(saved);
  EXPECT_EQ(with_team, alone + 3);
  EXPECT_EQ(released, alone);
  EXPECT_EQ(again, alone + 3);
  EXPECT_TRUE(same);
}

int usable_cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Model threads side by side split the cores between their teams; the threads' own settings
// change, not the process's, and a share that goes idle gives its cores back.
TEST(CpuThreads, SharesSplitTheCoresAndGiveThemBackWhenOthersGoIdle) {
  const int saved = kernels::kernel_threads();
  const int cores = usable_cores();
  set_cpu_threads(cores);
  constexpr int kHolders = 3;
  std::vector<int> sized(kHolders), seen_by_kernels(kHolders), given_back(kHolders, cores),
      libtorch_on_share(kHolders);
  int after_others_left = 0, unshared_thread = 0;
  std::barrier all_counted(kHolders), sized_up(kHolders), others_idle(kHolders);
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&, i] {
      KernelThreadShare cores_share;
      cores_share.apply();  // counted from here
      all_counted.arrive_and_wait();
      sized[i] = cores_share.apply();
      seen_by_kernels[i] = kernels::kernel_team_size();
      libtorch_on_share[i] = at::get_num_threads();
      sized_up.arrive_and_wait();
      if (i != 0) {
        cores_share.idle();
        given_back[i] = kernels::kernel_team_size();
      }
      others_idle.arrive_and_wait();
      if (i == 0) {
        after_others_left = cores_share.apply();
        std::thread([&] { unshared_thread = kernels::kernel_team_size(); }).join();
      }
    });
  }
  for (auto& t : holders) t.join();
  // The intra-op setting caps a share however many cores are free.
  set_cpu_threads(2);
  const int capped = kernel_threads_for(1);
  set_cpu_threads(saved);

  int total = 0;
  for (int i = 0; i < kHolders; ++i) {
    EXPECT_EQ(sized[i], std::max(1, cores / kHolders)) << i;
    EXPECT_EQ(seen_by_kernels[i], sized[i]) << i;
    EXPECT_EQ(libtorch_on_share[i], 1) << i;  // libtorch's operators stay on the thread
    EXPECT_EQ(given_back[i], cores) << i;     // the thread's own count, once idle
    total += sized[i];
  }
  EXPECT_LE(total, std::max(cores, kHolders));
  EXPECT_EQ(after_others_left, cores);
  EXPECT_EQ(unshared_thread, cores);
  EXPECT_EQ(capped, std::min(2, cores));
}

// A model that runs libtorch's operators itself (the Python-hosted scripts) has its share size
// libtorch's team on its thread too, and gets the thread's own count back when it goes idle.
TEST(CpuThreads, ALibtorchShareSizesLibtorchsTeamOnItsThread) {
  const int saved = kernels::kernel_threads();
  set_cpu_threads(std::max(2, usable_cores() / 2));
  const int expected = kernel_threads_for(1);
  int during = 0, kernels_during = 0, after = 0, before = 0;
  std::thread([&] {
    before = at::get_num_threads();
    KernelThreadShare share(KernelTeam::libtorch);
    share.apply();
    during = at::get_num_threads();
    kernels_during = kernels::kernel_team_size();
    share.idle();
    after = at::get_num_threads();
  }).join();
  set_cpu_threads(saved);
  EXPECT_EQ(during, expected);
  EXPECT_EQ(kernels_during, expected);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace zorvi
