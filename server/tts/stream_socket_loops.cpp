/*
 * Moves data between the client's WebSocket and the model loop's channels. One coroutine reads
 * messages and passes them to a TtsStreamWords; the other drains the output channel and then
 * closes the socket. Both hold the same socket, and the send side picks its close status from the
 * outcome the model thread leaves.
 */
#include "server/tts/stream_socket_loops.h"

#include <span>
#include <string_view>
#include <utility>

#include "server/logging/log.h"
#include "server/session/close_then_drop.h"
#include "server/session/send_loop.h"

namespace zorvi::server {

namespace {

constexpr const char* kTarget = "zorvi_server::tts";

asio::awaitable<void> close_socket(std::shared_ptr<WebSocketSession> socket, bool failed) {
  if (failed) {
    co_await socket->close(kCloseInternalError, kSynthesisFailedReason);
  } else {
    co_await socket->close();
  }
}

}  // namespace

// The coroutine owns words, so the word sender inside it goes away when the loop ends. The model
// loop sees a closed channel once the session has dropped its own sender too.
asio::awaitable<void> tts_recv_loop(std::shared_ptr<WebSocketSession> socket,
                                    TtsStreamWords words) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message) {
      ZLOG_INFO(kTarget, "recv loop exited - connection closed");
      co_return;
    }
    if (message->binary) {
      // The span borrows the message's buffer, which is replaced by the next read.
      words.on_binary(std::span(reinterpret_cast<const std::uint8_t*>(message->data.data()),
                                message->data.size()));
    } else {
      words.on_text(message->data);
    }
  }
}

asio::awaitable<void> tts_send_loop(std::shared_ptr<WebSocketSession> socket,
                                    Receiver<std::vector<std::uint8_t>> output,
                                    std::shared_ptr<const TtsModelOutcome> outcome,
                                    TtsStreamTimings timings) {
  // Each operation is made in a statement of its own: g++ 12 mishandles non-trivial
  // temporaries inside a co_await expression.
  auto sending =
      send_loop(socket, std::move(output), RawBytes{},
                SendLoopOptions{.exit_log_target = kTarget,
                                .exit_log_message = "send loop exited - connection closed",
                                .ping_after = timings.ping_after});
  // The outcome may be read only after this returns: while chunks can still arrive, failed() could
  // be false for a loop that fails later. A write error leaves here as an exception, so no close
  // is tried.
  co_await std::move(sending);

  // The close completes once the client answers it; a client that never does is dropped.
  auto closing =
      close_then_drop(socket, close_socket(socket, outcome->failed()), timings.close_wait, kTarget,
                      "no answer to the close, dropping the connection");
  const bool closed = co_await std::move(closing);
  if (closed) ZLOG_INFO(kTarget, "send loop exited - connection really closed");
}

}  // namespace zorvi::server
