#include "server/runtime/select.h"

namespace zorvi::server {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<FirstDone> first_of(std::vector<asio::awaitable<void>> operations) {
  auto executor = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(),
                                          asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(operations.size());
  for (auto& op : operations) spawned.push_back(asio::co_spawn(executor, std::move(op), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return FirstDone{order.front(), errors[order.front()]};
}

}  // namespace zorvi::server
