#pragma once
// The process's asynchronous runtime: a multi-threaded scheduler that runs every handler and
// session loop as a coroutine, with timers and I/O, plus a pool of blocking threads.
//
//   Runtime rt;                                 // one worker per core
//   rt.block_on(async_main());                  // runs a coroutine, waits for its result
//   spawn_named(rt.executor(), "recv_loop", recv_loop(...));
//
// Code running on the runtime's threads (workers and blocking threads) reaches it through
// `Runtime::current()`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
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
  // workers or blocking threads.
  static Runtime& current();

  Executor executor() { return core_->io.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t num_workers() const { return threads_.size(); }

  // Runs `task` on the runtime and waits for it; its exception is rethrown here. Must not be
  // called from one of the runtime's own threads.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  // Shared with the blocking jobs that are running, so that a job still waking a coroutine
  // never posts into a destroyed scheduler.
  struct Core {
    explicit Core(int concurrency) : io(concurrency) {}
    asio::io_context io;
  };
  std::shared_ptr<Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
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
