#pragma once
// Tasks: coroutines started on the runtime, each on its own strand, and blocking jobs on the
// blocking pool. A JoinHandle lets its holder await the end (and the result) of a task, or
// cancel it; dropping the handle leaves the task running to its end.
//
//   auto handle = spawn(executor, send_loop(...));
//   co_await handle.join();   // the task's result, or its exception rethrown
//   handle.abort();           // cancels the task at its next wait

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "server/runtime/asio.h"
#include "server/runtime/blocking_pool.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

// What awaiting a cancelled task's handle throws.
class TaskCancelled : public Error {
 public:
  TaskCancelled() : Error("task was cancelled") {}
};

namespace detail {

template <class T>
struct TaskState : WaitList {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(Executor strand) : strand(std::move(strand)) {}

  void finish(std::exception_ptr e, std::optional<Stored> v = std::nullopt) {
    Woken woken;
    std::lock_guard lock(mutex);
    done = true;
    error = std::move(e);
    value = std::move(v);
    take_all(0, woken);
  }

  Executor strand;  // empty for blocking jobs, which cannot be cancelled
  asio::cancellation_signal signal;
  bool done = false;
  bool aborted = false;
  std::exception_ptr error;
  std::optional<Stored> value;
  std::optional<Stored> staged;  // the value, until the task's end is published
};

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task to end: its result, or its exception rethrown (TaskCancelled after
  // abort). Cancelling this wait leaves the task running. Await it once.
  asio::awaitable<T> join() const { return join_state(state_); }

  // Cancels the task: its pending wait ends with operation_aborted. Nothing happens when the
  // task has already ended, or for a blocking job.
  void abort() const {
    auto st = state_;
    if (!st || !st->strand) return;
    asio::post(st->strand, [st] {
      {
        std::lock_guard lock(st->mutex);
        if (st->done) return;
        st->aborted = true;
      }
      st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  static asio::awaitable<T> join_state(std::shared_ptr<detail::TaskState<T>> st) {
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->done) break;
      }
      co_await st->async_wait(
          0, 0, [&] { return st->done; }, asio::use_awaitable);
    }
    std::lock_guard lock(st->mutex);
    if (st->error) {
      if (st->aborted) throw TaskCancelled();
      std::rethrow_exception(st->error);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
// Runs `task` and keeps its value in the state; co_spawn would want T default-constructible.
template <class T>
asio::awaitable<void> run_into(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T value = co_await std::move(task);
    std::lock_guard lock(st->mutex);
    st->staged.emplace(std::move(value));
  }
}
}  // namespace detail

namespace detail {
// The scheduler under `executor`: a task spawned from inside another task gets a strand of its
// own beside its parent's, not one nested in it (which would serialise the two).
inline Executor unwrap_strand(Executor executor) {
  for (;;) {
    if (auto* s = executor.target<asio::strand<Executor>>()) {
      executor = s->get_inner_executor();
    } else if (auto* t = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = t->get_inner_executor();
    } else {
      return executor;
    }
  }
}
}  // namespace detail

// Starts `task` on its own strand of `executor`'s scheduler and returns at once.
template <class T>
JoinHandle<T> spawn(const Executor& executor, asio::awaitable<T> task) {
  Executor strand = asio::make_strand(detail::unwrap_strand(executor));
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  asio::co_spawn(strand, detail::run_into(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   std::optional<typename detail::TaskState<T>::Stored> value;
                   {
                     std::lock_guard lock(st->mutex);
                     value = std::move(st->staged);
                   }
                   st->finish(std::move(e), std::move(value));
                 }));
  return JoinHandle<T>(st);
}

// Runs `job` on a thread of `pool` and returns at once; its result or exception reaches the
// handle.
template <class F>
auto spawn_blocking(BlockingPool& pool, F job) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::TaskState<T>>(Executor{});
  // The pool takes copyable jobs; the job itself may own move-only things (receivers).
  auto shared_job = std::make_shared<F>(std::move(job));
  pool.submit([st, shared_job]() mutable {
    auto job = std::move(shared_job);
    try {
      if constexpr (std::is_void_v<T>) {
        (*job)();
        st->finish(nullptr);
      } else {
        st->finish(nullptr, (*job)());
      }
    } catch (...) {
      st->finish(std::current_exception());
    }
  });
  return JoinHandle<T>(st);
}

}  // namespace zorvi::server
