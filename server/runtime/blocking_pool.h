#pragma once
// Threads for work that blocks (model loops, file writes): a thread is taken per job for the
// whole job. Idle threads are reused and leave after a while; new ones are started on demand up
// to a cap, so long-running loops never starve each other.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zorvi::server {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};

  // `on_thread_start` runs first on every new thread (it marks the thread as the runtime's).
  // Every job holds `keep_alive` (when it still exists) from its submission to its end: a job
  // that wakes a coroutine posts into the runtime, which must not be destroyed under it.
  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::function<void()> on_thread_start = {},
                        std::weak_ptr<void> keep_alive = {});
  // Idle threads leave; busy ones finish their job on their own and then leave.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread; past the cap, jobs wait for a thread to become free.
  // `job` must not throw.
  void submit(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvi::server
