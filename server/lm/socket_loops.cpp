/*
 * Carries a conversation across the socket in two independent coroutines. The receiving one
 * filters client messages and waits in the audio queue when its budget is spent, which delays its
 * next read. The sending one drains the output channel one item at a time, so frames leave in the
 * order their items were queued.
 */
#include "server/lm/socket_loops.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio/ogg_opus_encoder.h"
#include "base/error.h"
#include "server/logging/log.h"
#include "server/protocol/kind_frames.h"

namespace zorvi::server::lm {

namespace {

constexpr std::uint32_t kAnswerRate = 24000;

// Views the bytes without copying them, so they must outlive the result. A temporary passed in
// below lasts until its full expression ends, when audio_frame has already returned its string.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Both parameters are references held across the suspension, so callers must keep the socket
// pointer and frame alive until the await completes.
asio::awaitable<void> send_frame(const std::shared_ptr<WebSocketSession>& socket,
                                 const std::string& frame) {
  co_await socket->send_binary(frame);
}

}  // namespace

asio::awaitable<void> ws_recv_loop(std::shared_ptr<WebSocketSession> socket,
                                   AudioQueueSender audio) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message) co_return;
    if (!message->binary) continue;
    const auto frame = split_kind_frame(message->data);
    if (!frame) continue;
    const auto kind = msg_type_of(frame->kind_byte);
    if (!kind) throw unexpected_msg_type(frame->kind_byte);
    if (*kind != MsgType::Audio) {
      ZLOG_WARN(kLmLogTarget, "unexpected msg type " + std::string(msg_type_name(*kind)));
      continue;
    }
    std::vector<std::uint8_t> payload(frame->payload.begin(), frame->payload.end());
    co_await audio.send(std::move(payload));
  }
}

asio::awaitable<void> ws_send_loop(std::shared_ptr<WebSocketSession> socket,
                                   Receiver<LmOutput> output) {
  audio::OggOpusEncoder encoder(kAnswerRate);
  const std::string handshake = handshake_frame();
  try {
    co_await send_frame(socket, handshake);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLmLogTarget, std::string("error sending header ") + e.what());
    co_return;
  }
  const std::string header = audio_frame(as_text(encoder.header_data()));
  // Outside the try block: a failure from here on leaves the loop as an exception instead of a
  // quiet end.
  co_await send_frame(socket, header);
  while (auto item = co_await output.recv()) {
    const std::string frame = std::visit(
        [&](auto& out) {
          if constexpr (std::is_same_v<std::decay_t<decltype(out)>, TextOut>) {
            return text_frame(out.text);
          } else {
            // One encoder serves the whole loop, so these pages continue the stream that the
            // header began.
            return audio_frame(as_text(encoder.encode(out.pcm)));
          }
        },
        *item);
    co_await send_frame(socket, frame);
  }
}

}  // namespace zorvi::server::lm
