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
// A receive loop and a send loop may therefore run side by side, each in a task of its own:
// every operation hops onto the connection's own strand (get_executor()) and back, so it may be
// awaited from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  // Settings for a session's own rules; each keeps today's behaviour until it is called.
  //
  // A message longer than `bytes` is a read error (default: the library's 16 MiB).
  asio::awaitable<void> set_max_message_size(std::size_t bytes);
  // Nothing received for `limit` (Pongs included) is a read error, and a Ping goes out once
  // half of it passes in silence (default: no limit, no Ping of the connection's own).
  asio::awaitable<void> set_idle_timeout(std::chrono::steady_clock::duration limit);
  // Every Ping and Pong the peer sends is reported to `on_control` as it arrives, on the
  // connection's strand, while read() goes on waiting for a message (default: not reported).
  enum class Control { Ping, Pong };
  asio::awaitable<void> report_control_frames(std::function<void(Control)> on_control);

  // The next text or binary message; nothing once the peer has closed the connection. Pings
  // are answered and pongs consumed without showing here. A broken connection throws Error.
  asio::awaitable<std::optional<Message>> read();
  // Reads the next text or binary message and throws it away piece by piece as it comes in,
  // so no size limit applies to it; false once the peer has closed the connection. A broken
  // connection throws Error.
  asio::awaitable<bool> skip_message();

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
  // Ends the sending side only (the peer reads an end of stream after everything sent before);
  // reads go on.
  asio::awaitable<void> end_sending();

 private:
  asio::awaitable<std::optional<Message>> read_here();
  asio::awaitable<bool> skip_here();
  asio::awaitable<void> send_here(std::string_view bytes, bool binary);
  asio::awaitable<void> ping_here(std::string_view payload);
  asio::awaitable<void> close_here(std::uint16_t code, std::string_view reason);
  asio::awaitable<void> drop_here();
  asio::awaitable<void> end_sending_here();

  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::server
