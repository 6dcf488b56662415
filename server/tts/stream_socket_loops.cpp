#include "server/tts/stream_socket_loops.h"

#include <span>
#include <string_view>
#include <utility>

#include "server/asr/socket_ops.h"
#include "server/logging/log.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

namespace zorvi::server {

namespace {

constexpr const char* kTarget = "zorvi_server::tts";

using asr::on_socket;

asio::awaitable<void> close_socket(std::shared_ptr<WebSocketSession> socket, bool failed) {
  if (failed) {
    co_await on_socket(socket, socket->close(kCloseInternalError, kSynthesisFailedReason));
  } else {
    co_await on_socket(socket, socket->close());
  }
}

}  // namespace

asio::awaitable<void> tts_recv_loop(std::shared_ptr<WebSocketSession> socket,
                                    TtsStreamWords words) {
  for (;;) {
    auto message = co_await on_socket(socket, socket->read());
    if (!message) {
      ZLOG_INFO(kTarget, "recv loop exited - connection closed");
      co_return;
    }
    if (message->binary) {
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
  for (;;) {
    auto next = co_await with_timeout(output.recv(), timings.ping_after);
    if (!next) {
      co_await on_socket(socket, socket->ping());
      continue;
    }
    if (!*next) break;
    const std::vector<std::uint8_t>& chunk = **next;
    co_await on_socket(socket, socket->send_binary(std::string_view(
                                   reinterpret_cast<const char*>(chunk.data()), chunk.size())));
  }
  ZLOG_INFO(kTarget, "send loop exited - connection closed");

  // The close completes once the client answers it; a client that never does is dropped.
  const auto executor = co_await asio::this_coro::executor;
  auto closing = spawn(executor, close_socket(socket, outcome->failed()));
  const FirstDone done = co_await first_of(closing.join(), sleep_for(timings.close_wait));
  if (done.index == 1) {
    ZLOG_INFO(kTarget, "no answer to the close, dropping the connection");
    co_await on_socket(socket, socket->drop());
    co_return;
  }
  if (done.error) std::rethrow_exception(done.error);
  ZLOG_INFO(kTarget, "send loop exited - connection really closed");
}

}  // namespace zorvi::server
