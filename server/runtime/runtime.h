#pragma once
// The process's asynchronous runtime: a multi-threaded scheduler that runs every handler and
// session loop as a coroutine, with timers and I/O, plus a pool of blocking threads.
//
//   Runtime rt;                                 // one worker per core
//   rt.block_on(async_main());                  // runs a coroutine, waits for its result
//   spawn_named(rt.executor(), "recv_loop", recv_loop(...));
//
// Code running on the runtime's threads (workers, I/O loops and blocking threads) reaches it
// through `Runtime::current()`.
//
// Beside the workers, which share one scheduler, the runtime runs as many I/O loops, each a
// scheduler of its own on one thread: a connection served on a loop has every handler on that
// thread, with no hand-off between threads and no shared lock on the way.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "server/runtime/asio.h"
#include "server/runtime/blocking_pool.h"

namespace zorvi::server {

class Runtime {
 public:
  // Throws zorvi::Error("Failed building the Runtime") when its threads cannot be started.
  explicit Runtime(std::size_t num_workers = default_num_workers(),
                   std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads);
  // Stops the workers; blocking jobs still running are left to end on their own (the
  // scheduler is released when the last of them ends).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static std::size_t default_num_workers();

  // The runtime of the calling thread; throws zorvi::Error on a thread that is not one of its
  // workers, loops or blocking threads.
  static Runtime& current();
  // The same, or null on a thread that is not the runtime's.
  static Runtime* find_current();

  Executor executor() { return core_->io.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t num_workers() const { return threads_.size(); }
  // One of the I/O loops, each call the next one round.
  Executor next_loop();

  // Runs `task` on the runtime and waits for it; its exception is rethrown here. Must not be
  // called from one of the runtime's own threads.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  // Shared with the blocking jobs that are running, so that a job still waking a coroutine
  // never posts into a destroyed scheduler.
  struct Core {
    // A scheduler whose pending handlers can be destroyed before the scheduler itself.
    struct Scheduler : asio::io_context {
      using asio::io_context::io_context;
      using asio::io_context::shutdown;
    };
    Core(int concurrency, std::size_t loops);
    // A handler pending on one scheduler can hold work or a task of another: all of them
    // drop their handlers while every scheduler is still there, then go.
    ~Core();
    Scheduler io;
    std::vector<std::unique_ptr<Scheduler>> loops;  // each run by one thread
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  void stop_and_join();

  std::shared_ptr<Core> core_;
  std::vector<WorkGuard> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> loop_threads_;
  std::atomic<std::size_t> next_loop_{0};
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  // Through a void coroutine: co_spawn would want T default-constructible.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(core_->io), std::move(task), asio::use_future).get();
  } else {
    std::optional<T> result;
    auto run = [](asio::awaitable<T> task, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(task));
    };
    asio::co_spawn(asio::make_strand(core_->io), run(std::move(task), result), asio::use_future)
        .get();
    return std::move(*result);
  }
}

}  // namespace zorvi::server
