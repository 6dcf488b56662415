#pragma once
// Named background tasks whose end is logged (target "zorvi_server::utils"):
//
//   spawn_named(executor, "recv_loop", recv_loop(...));
//     -> INFO "task completed successfully" name="recv_loop", or
//        ERROR "task failed" name="recv_loop" err=<the error with its causes>
//   spawn_blocking_named("model_loop", [..] { model_loop(...); });
//     -> only ERROR "task failed" when the job throws.
//
// The tasks end without a result: the handle only tells that the task has ended. A task
// cancelled through its handle logs nothing.

#include <string>

#include "server/runtime/asio.h"
#include "server/runtime/blocking_pool.h"
#include "server/runtime/task.h"

namespace zorvi::server {

JoinHandle<void> spawn_named(const Executor& executor, std::string name,
                             asio::awaitable<void> task);
// On the runtime of the calling thread.
JoinHandle<void> spawn_named(std::string name, asio::awaitable<void> task);

namespace detail {
// Logs ERROR "task failed" for the exception being handled.
void log_task_failure(const std::string& name);
BlockingPool& current_blocking_pool();
}  // namespace detail

template <class F>
JoinHandle<void> spawn_blocking_named(BlockingPool& pool, std::string name, F job) {
  return spawn_blocking(pool, [name = std::move(name), job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      detail::log_task_failure(name);
    }
  });
}

// On the blocking pool of the calling thread's runtime.
template <class F>
JoinHandle<void> spawn_blocking_named(std::string name, F job) {
  return spawn_blocking_named(detail::current_blocking_pool(), std::move(name), std::move(job));
}

}  // namespace zorvi::server
