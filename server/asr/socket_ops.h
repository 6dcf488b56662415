// Runs one operation of a WebSocket on the connection's own strand. The receive and the send
// loop are tasks of their own (each on its own strand); the socket's operations must all start
// from the socket's strand, so each loop hands its socket calls over with this.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/websocket.h"
#include "server/runtime/asio.h"

namespace zorvi::server::asr {

template <class T>
asio::awaitable<T> on_socket(const std::shared_ptr<WebSocketSession>& socket,
                             asio::awaitable<T> op) {
  return asio::co_spawn(socket->get_executor(), std::move(op), asio::use_awaitable);
}

}  // namespace zorvi::server::asr
