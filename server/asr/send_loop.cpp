/*
 * Moves one connection's outgoing messages from its channel to its WebSocket, pinging when the
 * channel stays quiet. Socket calls go through on_socket() because the loop runs on a strand of
 * its own.
 */
#include "server/asr/send_loop.h"

#include <string_view>

#include "server/asr/socket_ops.h"
#include "server/logging/log.h"
#include "server/runtime/select.h"

namespace zorvi::server::asr {

asio::awaitable<void> send_loop(std::shared_ptr<WebSocketSession> socket, Receiver<OutMsg> out_rx,
                                SendLoopOptions options) {
  msgpack::Buffer bytes;
  for (;;) {
    auto next = co_await with_timeout(out_rx.recv(), options.ping_after);
    if (!next) {
      co_await on_socket(socket, socket->ping());
      continue;
    }
    // The outer value was empty on a timeout; an empty inner value means the channel is closed.
    if (!*next) break;
    // The buffer is reused, so without this each frame would begin with the previous messages.
    bytes.clear();
    write_asr_out_msg(**next, bytes);
    co_await on_socket(socket, socket->send_binary(std::string_view(
                                   reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  if (options.exit_log_target) ZLOG_INFO(options.exit_log_target, "send loop exited");
}

}  // namespace zorvi::server::asr
