#include "server/http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "server/http/descriptors.h"
#include "server/logging/log.h"
#include "server/http/utils.h"
#include "server/runtime/runtime.h"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function in its
// analysis of this file and warns; Asio allocates and frees frames with matching functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvi::server {
namespace beast = boost::beast;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

void split_target(HttpRequest& request) {
  const std::size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q == std::string::npos) {
    request.query.reset();
  } else {
    request.query = request.target.substr(q + 1);
  }
}

asio::awaitable<HttpResponse> dispatch(const RouteMatch& match, HttpRequest& request) {
  if (match.websocket && !request.websocket_upgrade) {
    co_return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  }
  HttpResponse response;
  try {
    response = co_await match.handler(request);
  } catch (const std::exception& e) {
    response = error_reply(HttpError(e));
  }
  if (request.method == "HEAD") response.omit_body = true;
  co_return response;
}

asio::awaitable<HttpResponse> run_route(const RouteMatch& match, HttpRequest& request) {
  Runtime* runtime = Runtime::find_current();
  if (match.quick || runtime == nullptr) co_return co_await dispatch(match, request);
  co_return co_await asio::co_spawn(asio::make_strand(runtime->executor()),
                                    dispatch(match, request), asio::use_awaitable);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router) {
  // Read until the bytes either spell the HTTP/2 preface or stop matching it.
  std::string initial;
  std::array<char, 4096> buf;
  {
    beast::tcp_stream sniff(std::move(socket));
    sniff.expires_after(kRequestReadTimeout);
    while (initial.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(initial)) {
      auto [ec, n] = co_await sniff.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) co_return;
      initial.append(buf.data(), n);
    }
    sniff.expires_never();
    socket = sniff.release_socket();
  }
  if (initial.starts_with(kHttp2Preface)) {
    co_await serve_http2(std::move(socket), std::move(initial), std::move(router));
  } else {
    co_await serve_http1(std::move(socket), std::move(initial), std::move(router));
  }
}

namespace {
// Where a new connection runs: on the runtime, one of its I/O loops in turn, so that all of a
// connection's work stays on one thread; elsewhere a strand of the listener's executor.
Executor connection_executor(asio::ip::tcp::acceptor& acceptor) {
  if (Runtime* runtime = Runtime::find_current()) return runtime->next_loop();
  return asio::make_strand(acceptor.get_executor());
}
}  // namespace

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor,
                            std::shared_ptr<const Router> router) {
  // Connections open now; the descriptors are counted only when they come near the limit.
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  const std::uint64_t limit = descriptor_limit();
  bool holding = false;
  while (true) {
    if (*live + 4 * kDescriptorReserve >= limit && descriptors_left() < kDescriptorReserve) {
      if (!holding) {
        ZLOG_WARN("zorvi_server", "too few file descriptors left, not accepting",
                  {{"reserve", kDescriptorReserve}});
      }
      holding = true;
      asio::steady_timer wait(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await wait.async_wait(kNoThrow);
      continue;
    }
    if (holding) ZLOG_INFO("zorvi_server", "accepting again");
    holding = false;
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor(acceptor), kNoThrow);
    if (ec) {
      // Running out of descriptors or a connection reset before accept passes; the listener
      // stays up.
      // A listener closed while the loop waited out a failure gives "bad descriptor" from
      // then on: that ends the loop too.
      if (ec == asio::error::operation_aborted || !acceptor.is_open())
        throw Error("listener closed");
      ZLOG_WARN("zorvi_server", "accept failed", {{"err", log::display(ec.message())}});
      asio::steady_timer accept_backoff(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await accept_backoff.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    auto executor = socket.get_executor();
    ++*live;
    asio::co_spawn(executor, serve_connection(std::move(socket), router),
                   [live](std::exception_ptr e) {
                     --*live;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& err) {
                       ZLOG_DEBUG("zorvi_server", "connection ended with an error",
                                  {{"err", log::display(Error::chain_of(err).front())}});
                     }
                   });
  }
}

}  // namespace zorvi::server
