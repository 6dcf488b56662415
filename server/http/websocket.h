// One upgraded WebSocket connection. The session owns its socket; the route's routine and the
// loops it starts share it through a shared handle.
//
// A route handler refuses with a plain response or accepts with a routine:
//
//   Handler h = [state](HttpRequest& req) -> asio::awaitable<HttpResponse> {
//     if (!check_api_key(req.headers, auth_id, state.config->authorized_ids))
//       co_return HttpResponse::empty(401);
//     co_return HttpResponse::upgrade(
//         [state](std::shared_ptr<WebSocketSession> ws) -> asio::awaitable<void> {
//           while (auto msg = co_await ws->read()) { ... }
//         });
//   };
//
// At most one of each may be in flight at a time: read, a send (text or binary), ping, close.
// A receive loop and a send loop may therefore run side by side; run them on get_executor(),
// the connection's own strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zorvi::server {

namespace asio = boost::asio;

class WebSocketSession {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  struct Impl;
  explicit WebSocketSession(std::unique_ptr<Impl> impl);
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  asio::any_io_executor get_executor() const;
  const asio::ip::tcp::endpoint& peer() const;

  // The next text or binary message; nothing once the peer has closed the connection. Pings
  // are answered and pongs consumed without showing here. A broken connection throws Error.
  asio::awaitable<std::optional<Message>> read();

  // Whole messages; a failed write throws Error.
  asio::awaitable<void> send_binary(std::string_view bytes);
  asio::awaitable<void> send_text(std::string_view text);
  asio::awaitable<void> ping(std::string_view payload = {});

  // Sends a normal close frame; closing an already closed connection is not an error.
  asio::awaitable<void> close();
  // The same with a status code and a short reason (at most 123 bytes are sent).
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason);

  // Shuts the TCP connection without a closing handshake: pending reads and closes end at once
  // (for peers that never answer a close).
  asio::awaitable<void> drop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::server
