/*
 * Wraps a task in a coroutine that logs how it ended and swallows its failure, so joining the
 * handle rethrows nothing unless the task was cancelled.
 */
#include "server/runtime/spawn_named.h"

#include <boost/asio/cancellation_state.hpp>

#include "server/logging/log.h"
#include "server/runtime/runtime.h"

namespace zorvi::server {
namespace {

constexpr const char* kTarget = "zorvi_server::utils";

void log_failure(const std::string& name) {
  ZLOG_ERROR(kTarget, "task failed", {{"name", name}, {"err", log::display(current_error_full())}});
}

asio::awaitable<void> run_named(std::string name, asio::awaitable<void> task) {
  // Taken before the task runs, yet still shows a cancellation that arrives later, which the
  // handler below relies on.
  auto state = co_await asio::this_coro::cancellation_state;
  try {
    co_await std::move(task);
  } catch (...) {
    // Rethrowing keeps the error in the task state, which join() needs to throw TaskCancelled
    // after abort().
    if (state.cancelled() != asio::cancellation_type::none) throw;  // aborted by its holder
    log_failure(name);
    co_return;
  }
  ZLOG_INFO(kTarget, "task completed successfully", {{"name", name}});
}

}  // namespace

JoinHandle<void> spawn_named(const Executor& executor, std::string name,
                             asio::awaitable<void> task) {
  return spawn(executor, run_named(std::move(name), std::move(task)));
}

JoinHandle<void> spawn_named(std::string name, asio::awaitable<void> task) {
  // Throws on a thread outside the runtime, before the task starts.
  return spawn_named(Runtime::current().executor(), std::move(name), std::move(task));
}

namespace detail {
void log_task_failure(const std::string& name) {
  log_failure(name);
}
BlockingPool& current_blocking_pool() {
  return Runtime::current().blocking();
}
}  // namespace detail

}  // namespace zorvi::server
