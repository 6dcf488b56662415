#include "server/runtime/select.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zorvi::server {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
bool is_strand(const Executor& executor) {
  return executor.target<asio::strand<Executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

asio::awaitable<FirstDone> first_on_strand(std::vector<asio::awaitable<void>> operations) {
  Executor executor = co_await asio::this_coro::executor;
  using Spawned =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(operations.size());
  for (auto& op : operations) {
    spawned.push_back(asio::co_spawn(executor, std::move(op), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return FirstDone{order.front(), errors[order.front()]};
}

}  // namespace

asio::awaitable<FirstDone> first_of(std::vector<asio::awaitable<void>> operations) {
  // The operations, their start and the cancellations sent to them all run on one strand, so
  // they never touch a cancellation slot at the same time: the caller's strand, or a fresh one
  // for a caller outside any.
  Executor executor = co_await asio::this_coro::executor;
  if (is_strand(executor)) co_return co_await first_on_strand(std::move(operations));
  co_return co_await asio::co_spawn(asio::make_strand(executor),
                                    first_on_strand(std::move(operations)), asio::use_awaitable);
}

}  // namespace zorvi::server
