#pragma once
// Waiting for the first of several operations, and time limits.
//
//   auto done = co_await first_of(recv.join(), process.join(), send.join(), sleep_for(360s));
//   if (done.index == 3) ZLOG_ERROR(..., "reached timeout");
//
//   // A send loop that pings after 10 s without output:
//   auto next = co_await with_timeout(out_rx.recv(), 10s);
//   if (!next) { /* 10 s passed: ping */ }
//   else if (!*next) { /* channel closed */ }
//   else { /* **next is the chunk */ }
//
// first_of runs its operations side by side; when one ends, the others are cancelled and
// awaited, so none outlives the call. Awaiting a task's handle (join) and cancelling that wait
// leaves the task itself running. Operations that ignore cancellation delay the return until
// they end. Call it from a task (tasks run on strands), like every wait of the runtime.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "server/runtime/asio.h"

namespace zorvi::server {

// Suspends the calling coroutine for `duration`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

struct FirstDone {
  std::size_t index;         // position of the operation that ended first
  std::exception_ptr error;  // what it threw, or null when it succeeded
};

asio::awaitable<FirstDone> first_of(std::vector<asio::awaitable<void>> operations);

template <class... Ops>
asio::awaitable<FirstDone> first_of(asio::awaitable<void> first, Ops... rest) {
  std::vector<asio::awaitable<void>> operations;
  operations.reserve(1 + sizeof...(rest));
  operations.push_back(std::move(first));
  (operations.push_back(std::move(rest)), ...);
  return first_of(std::move(operations));
}

// The result of `operation`, or nullopt when `limit` passes first (the operation is then
// cancelled). A result that arrives together with the time limit is kept, not lost.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation,
                                               std::chrono::steady_clock::duration limit) {
  std::optional<T> result;
  std::exception_ptr failure;
  auto run = [](asio::awaitable<T> op, std::optional<T>& out,
                std::exception_ptr& err) -> asio::awaitable<void> {
    try {
      out.emplace(co_await std::move(op));
    } catch (...) {
      err = std::current_exception();
    }
  };
  co_await first_of(run(std::move(operation), result, failure), sleep_for(limit));
  if (result) co_return result;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // Cancelled because the time was up: that is the timeout, not a failure.
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  co_return std::nullopt;
}

}  // namespace zorvi::server
