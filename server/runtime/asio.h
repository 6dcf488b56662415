#pragma once
// The asynchronous runtime is Boost.Asio with C++20 coroutines; this is the one place that
// names it. Keep Beast out of the runtime headers: they are included everywhere.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvi::server {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
}  // namespace zorvi::server
