// Serving accepted connections: HTTP/1.1 (with WebSocket upgrades) and cleartext HTTP/2 with
// prior knowledge, told apart by the HTTP/2 connection preface.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.h"

namespace zorvi::server {

// The first bytes an HTTP/2 client with prior knowledge sends.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection whose request header is not complete this long after it is awaited, or whose
// body makes no progress this long, is closed: silent clients must not hold connections.
inline constexpr std::chrono::seconds kRequestReadTimeout{30};

// Serves one connection to its end; `initial` holds bytes already read from the socket.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router);
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router);

// Reads just enough to tell the protocol, then serves the connection with it.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router);

// Accepts connections for ever, each served on one thread: on the runtime, its I/O loops take
// them in turn; elsewhere each gets a strand. Returns only by throwing when accepting fails for
// good.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor,
                            std::shared_ptr<const Router> router);

// Runs a matched route for one request: WebSocket routes refuse plain requests, HEAD drops the
// body, and an exception escaping the handler becomes a 500 reply.
asio::awaitable<HttpResponse> dispatch(const RouteMatch& match, HttpRequest& request);

// Runs `dispatch` for a quick route on the calling thread; on the runtime, any other route runs
// on a strand of its workers, so that a handler that computes or blocks holds up no loop.
asio::awaitable<HttpResponse> run_route(const RouteMatch& match, HttpRequest& request);

// Splits a request target into its path and optional query.
void split_target(HttpRequest& request);

}  // namespace zorvi::server
