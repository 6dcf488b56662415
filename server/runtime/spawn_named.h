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

#include <functional>
#include <string>

#include "server/runtime/asio.h"
#include "server/runtime/blocking_pool.h"
#include "server/runtime/task.h"

namespace zorvi::server {

JoinHandle<void> spawn_named(const Executor& executor, std::string name,
                             asio::awaitable<void> task);
// On the runtime of the calling thread.
JoinHandle<void> spawn_named(std::string name, asio::awaitable<void> task);

JoinHandle<void> spawn_blocking_named(BlockingPool& pool, std::string name,
                                      std::function<void()> job);
// On the blocking pool of the calling thread's runtime.
JoinHandle<void> spawn_blocking_named(std::string name, std::function<void()> job);

}  // namespace zorvi::server
