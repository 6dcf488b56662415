#include "model/cpu_threads.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "model/matvec_kernels.h"

namespace zorvi {
namespace {

// The process's thread count, as the kernel reports it.
int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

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

// A thread that ran a kernel on four threads keeps their team while it lives; released, the
// team's threads leave, and the next kernel on that thread starts a team again and gives the same
// result.
TEST(CpuThreads, ReleasedKernelThreadsLeaveAndComeBackForTheNextKernel) {
  auto x = at::randn({2, 1, 256}), w = at::randn({4096, 256});
  if (!kernels::small_batch_linear(x, w, std::nullopt)) GTEST_SKIP() << "no kernels on this CPU";
  const int saved = at::get_num_threads();
  at::set_num_threads(4);
  int alone = 0, with_team = 0, released = 0, again = 0;
  bool same = false;
  std::thread worker([&] {
    alone = process_threads();
    const at::Tensor first = *kernels::small_batch_linear(x, w, std::nullopt);
    with_team = process_threads();
    release_kernel_threads();
    released = threads_after_leaving(alone);
    const at::Tensor second = *kernels::small_batch_linear(x, w, std::nullopt);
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

}  // namespace
}  // namespace zorvi
