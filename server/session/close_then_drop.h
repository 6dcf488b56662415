// The one rule for a peer that does not finish a connection: it gets a wait of its own, then the
// TCP connection is dropped without a closing handshake.
#pragma once

#include <chrono>
#include <memory>

#include "server/http/websocket.h"
#include "server/runtime/asio.h"

namespace zorvi::server {

// Logs INFO `message` on `target`, then drops the connection.
asio::awaitable<void> drop_connection(std::shared_ptr<WebSocketSession> socket, const char* target,
                                      const char* message);

// Ends a connection without a closing handshake once its output is over: the sending side
// first, then, after `linger`, the whole connection. Dropped at once, a connection the peer is
// still sending on is reset by the system (data arrives for a closed socket), and the reset makes
// the peer's system discard what it had received but not yet read: the last messages of the
// stream. The linger gives the peer the time to read them and the end of the stream.
asio::awaitable<void> drop_after_output(std::shared_ptr<WebSocketSession> socket,
                                        std::chrono::steady_clock::duration linger);

// Runs `closing` (the session's close) and gives the peer `close_wait` to answer it; a peer that
// does not is dropped as drop_connection says. True when the close completed; its error is
// thrown.
asio::awaitable<bool> close_then_drop(std::shared_ptr<WebSocketSession> socket,
                                      asio::awaitable<void> closing,
                                      std::chrono::steady_clock::duration close_wait,
                                      const char* target, const char* message);

}  // namespace zorvi::server
