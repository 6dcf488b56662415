// The send loop of the WebSocket sessions: every item of the session's outgoing channel as one
// Binary frame, and an empty Ping whenever `ping_after` passes without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "server/http/websocket.h"
#include "server/logging/log.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"
#include "server/runtime/select.h"

namespace zorvi::server {

inline constexpr std::chrono::seconds kKeepAlivePing{10};

struct SendLoopOptions {
  // INFO `exit_log_message` on this target when the channel closes; nothing when null.
  const char* exit_log_target = nullptr;
  const char* exit_log_message = "send loop exited";
  std::chrono::steady_clock::duration ping_after = kKeepAlivePing;
};

// The bytes of an item as they are: the channel already carries encoded frames.
struct RawBytes {
  std::string_view operator()(const std::vector<std::uint8_t>& bytes) const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Ends normally once the channel is closed and drained; an encoding or write error is thrown.
// `encode` turns an item into the bytes of its frame (valid until the next call). Never sends a
// Close frame.
template <class T, class Encode>
asio::awaitable<void> send_loop(std::shared_ptr<WebSocketSession> socket, Receiver<T> items,
                                Encode encode, SendLoopOptions options = {}) {
  for (;;) {
    auto next = co_await with_timeout(items.recv(), options.ping_after);
    if (!next) {
      co_await socket->ping();
      continue;
    }
    if (!*next) break;
    const std::string_view bytes = encode(**next);
    co_await socket->send_binary(bytes);
  }
  if (options.exit_log_target) ZLOG_INFO(options.exit_log_target, options.exit_log_message);
}

}  // namespace zorvi::server
