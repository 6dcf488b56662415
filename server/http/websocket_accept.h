// The hand-over from the HTTP/1.1 connection to a WebSocket session (Beast types inside).
#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/message.h"
#include "server/http/websocket.h"

namespace zorvi::server {

// Completes the upgrade of `request` on `stream`, with the headers of `reply` added to the 101
// response, and returns the session. Clients send no frame before the 101, so no bytes read
// past the request need carrying over.
asio::awaitable<std::shared_ptr<WebSocketSession>> accept_websocket(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, const HttpResponse& reply,
    asio::ip::tcp::endpoint peer);

}  // namespace zorvi::server
