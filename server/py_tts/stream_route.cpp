/*
 * Serves a WebSocket client from the upgrade to the close. The session takes a slot or is refused,
 * then splits it between two tasks: the receive loop owns the input end, the send loop the output
 * end. A third task reads the socket and hands each message to the receive loop over a small
 * channel. The two loops share the socket and a closing flag, and neither waits for the other. The
 * send loop finishes when the slot's output ends, and raises the flag before it closes the
 * connection.
 */
#include "server/py_tts/stream_route.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/queries.h"
#include "server/protocol/tts_messages.h"
#include "server/py_tts/py_tts_module.h"
#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"
#include "server/runtime/task.h"
#include "server/session/close_then_drop.h"
#include "server/session/upgrade.h"
#include "server/tts/output_encoder.h"

namespace zorvi::server::py_tts {

namespace {

using Clock = std::chrono::steady_clock;

// One read of the connection as the reader task hands it over.
struct ReadResult {
  std::optional<WebSocketSession::Message> message;  // none: the client closed
  std::exception_ptr error;
};

// Reads the socket for the receive loop, so that the loop can wait on a channel whose wait may
// be cut short and started again without losing a message half read. Ends after the stream's
// end or error, or once the loop has gone.
asio::awaitable<void> read_into(std::shared_ptr<WebSocketSession> socket, Sender<ReadResult> tx) {
  for (;;) {
    ReadResult result;
    try {
      result.message = co_await socket->read();
    } catch (...) {
      // The error travels as a value, because thrown here it would end this task without reaching
      // the receive loop.
      result.error = std::current_exception();
    }
    // Worked out before the result is moved away, after which its fields can no longer be relied
    // on.
    const bool last = result.error || !result.message;
    try {
      co_await tx.send(std::move(result));
    } catch (const ChannelClosed&) {
      co_return;
    }
    if (last) co_return;
  }
}

// The time of the client's last sign of life, from any thread.
struct Activity {
  // Starts at the moment of construction, so a client that sends nothing at all still gets one
  // full timeout.
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  void touch() { last.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(last.load())); }
};

asio::awaitable<void> close_socket(std::shared_ptr<WebSocketSession> socket, bool failed) {
  if (failed) {
    co_await socket->close(kCloseInternalError, kSynthesisFailedReason);
  } else {
    co_await socket->close();
  }
}

// Ends in a throw either way. The client is told first if its format can carry the message; a
// format that gives no bytes for it goes straight to the throw.
asio::awaitable<void> refuse(const std::shared_ptr<WebSocketSession>& socket, OutputFormat format) {
  ZLOG_ERROR(kPyTtsLogTarget, "no free channels");
  OutputEncoder encoder(format);
  const std::optional<Chunk> bytes = encoder.encode_msg(tts::out::Error{"no free channels"});
  if (bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    co_await socket->send_binary(view);
    co_await socket->close();
  }
  throw Error("no free channels");
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const PyTtsModule> module,
                                    PyStreamingQuery query) {
  ZLOG_INFO(kPyTtsLogTarget, "py query", {{"query", log::debug(log_form(query))}});
  metrics::py_connect().inc();
  std::optional<AcquiredPySlot> slot = acquire_py_slot(module->slots(), query.format, query.voice);
  if (!slot) {
    co_await refuse(socket, query.format);
    co_return;
  }
  ZLOG_INFO(kPyTtsLogTarget, "batched-py channel", {{"bidx", slot->batch_idx}});
  TextPreprocessState state{module->tokenizer(), module->config().text_bos_token, false};
  const auto executor = co_await asio::this_coro::executor;
  // The loops keep the module alive, whose limits they read.
  auto recv = [](std::shared_ptr<WebSocketSession> socket, PyTtsInputSender input,
                 TextPreprocessState state, std::size_t batch_idx,
                 std::shared_ptr<const PyTtsModule> module,
                 ClosingFlag closing) -> asio::awaitable<void> {
    // The module is a parameter of this coroutine and not a capture: the frame keeps parameters
    // until it ends, while a capture would die with the lambda object. The limits are passed on by
    // reference and depend on that.
    co_await py_recv_loop(std::move(socket), std::move(input), std::move(state), batch_idx,
                          module->limits(), std::move(closing));
  };
  auto send = [](std::shared_ptr<WebSocketSession> socket, Receiver<Chunk> output,
                 std::shared_ptr<const TtsModelOutcome> outcome,
                 std::shared_ptr<const PyTtsModule> module,
                 ClosingFlag closing) -> asio::awaitable<void> {
    co_await py_send_loop(std::move(socket), std::move(output), std::move(outcome),
                          module->limits(), std::move(closing));
  };
  auto closing = std::make_shared<std::atomic<bool>>(false);
  spawn_named(
      executor, "recv_loop",
      recv(socket, std::move(slot->input), std::move(state), slot->batch_idx, module, closing));
  spawn_named(executor, "send_loop",
              send(socket, std::move(slot->output), std::move(slot->outcome), module, closing));
}

asio::awaitable<HttpResponse> serve_streaming(HttpRequest& request,
                                              std::shared_ptr<const PyTtsModule> module,
                                              std::shared_ptr<const Config> config) {
  co_return accept_query_and_upgrade<PyStreamingQuery>(
      request, config->authorized_ids, "handling py streaming query", read_py_streaming_query, "py",
      [module = std::move(module)](std::shared_ptr<WebSocketSession> socket,
                                   const PyStreamingQuery& query) {
        return handle_socket(std::move(socket), module, query);
      });
}

}  // namespace

asio::awaitable<void> send_text(TextPreprocessState& state, PyTtsInputSender& input,
                                std::string_view text) {
  // Words are queued one at a time and in order; if the input closes midway, the earlier ones have
  // already been sent.
  for (TextEntry& entry : preprocess_text(state, text)) {
    PyTtsInput word = input::Word{std::move(entry.text), std::move(entry.tokens)};
    co_await input.send(std::move(word));
  }
}

asio::awaitable<void> py_recv_loop(std::shared_ptr<WebSocketSession> socket, PyTtsInputSender input,
                                   TextPreprocessState state, std::size_t batch_idx,
                                   const PyTtsLimits& limits, ClosingFlag closing) {
  // Each operation in a statement of its own, its arguments named values: g++ 12 frees
  // non-trivial temporaries inside a co_await expression twice.
  auto activity = std::make_shared<Activity>();
  // The callback shares ownership of the activity, since the send loop may keep the socket alive
  // after this loop is gone.
  std::function<void(WebSocketSession::Control)> on_control =
      [activity](WebSocketSession::Control) { activity->touch(); };
  // Registered before the reader starts, so that no early Ping or Pong goes uncounted.
  co_await socket->report_control_frames(std::move(on_control));
  // Room for one message: while it is full the reader stops reading, so a fast client is held back
  // instead of piling up messages here.
  auto [tx, rx] = bounded_channel<ReadResult>(1);
  const auto executor = co_await asio::this_coro::executor;
  spawn(executor, read_into(std::move(socket), std::move(tx)));
  for (;;) {
    // With a 30 s timeout and a Pong 20 s in, the wait begun at 0 runs out at 30, but 20 + 30 - 30
    // leaves 20 s more, so the loop waits again.
    const Clock::duration left = activity->at() + limits.recv_timeout - Clock::now();
    if (left <= Clock::duration::zero()) {
      ZLOG_INFO(kPyTtsLogTarget, "recv loop short timeout", {{"bidx", batch_idx}});
      co_return;
    }
    auto next = co_await with_timeout(rx.recv(), left);
    if (!next) continue;  // the wait is measured again from the last sign of life
    if (!*next) co_return;
    ReadResult result = std::move(**next);
    // Tested before the rethrow: once the send loop has begun to close, a failed read is expected,
    // and only the flag tells it from a real failure.
    if (result.error && closing->load()) co_return;  // the read the close cut short
    if (result.error) std::rethrow_exception(result.error);
    if (!result.message) co_return;
    const WebSocketSession::Message& message = *result.message;
    // A text message is taken as plain text. In a binary one, a lone zero byte ends the stream and
    // everything else is decoded: 0 queues an end, while 0 0 goes to the decoder.
    if (!message.binary) {
      co_await send_text(state, input, message.data);
    } else if (message.data.size() == 1 && message.data[0] == '\0') {
      ZLOG_INFO(kPyTtsLogTarget, "received end of stream", {{"bidx", batch_idx}});
      // Queuing the end does not stop the loop, which reads on until the client closes, falls
      // silent or fails.
      PyTtsInput end = input::Eos{};
      co_await input.send(std::move(end));
    } else {
      py_module::InMsg in = py_module::read_py_in_msg(message.data);
      if (auto* text = std::get_if<py_module::in::Text>(&in)) {
        co_await send_text(state, input, text->text);
      } else if (auto* voice = std::get_if<py_module::in::Voice>(&in)) {
        PyTtsInput item = input::Voice{std::move(voice->embeddings), std::move(voice->shape)};
        co_await input.send(std::move(item));
      } else {
        // A decoded message that is neither text nor voice ends the stream too.
        PyTtsInput end = input::Eos{};
        co_await input.send(std::move(end));
      }
    }
    // Waiting for room in the input budget is the model loop's time, not the client's.
    activity->touch();
  }
}

asio::awaitable<void> py_send_loop(std::shared_ptr<WebSocketSession> socket, Receiver<Chunk> output,
                                   std::shared_ptr<const TtsModelOutcome> outcome,
                                   const PyTtsLimits& limits, ClosingFlag closing) {
  auto last_ping = Clock::now();
  for (;;) {
    // The wait is bounded so that pings go out even when no chunk comes. With a 10 s interval and
    // a chunk every 4 s, the checks at 4 and 8 send nothing, and the one at 12 pings before
    // writing its chunk.
    auto next = co_await with_timeout(output.recv(), limits.ping_interval);
    if (Clock::now() - last_ping > limits.ping_interval) {
      last_ping = Clock::now();
      co_await socket->ping();
    }
    if (!next) continue;
    if (!*next) break;
    const Chunk& chunk = **next;
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    co_await socket->send_binary(bytes);
  }
  closing->store(true);
  // The outcome is read only now, after the output has ended, because it is set before the output
  // closes; read earlier, it could miss a failure.
  auto close = close_then_drop(socket, close_socket(socket, outcome->failed()), limits.close_wait,
                               kPyTtsLogTarget, "no answer to the close, dropping the connection");
  co_await std::move(close);
}

Handler py_streaming_handler(std::shared_ptr<const PyTtsModule> module,
                             std::shared_ptr<const Config> config) {
  // Each request gets its own references to the module and the config, so a session does not
  // depend on the handler staying alive.
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_streaming(request, module, config);
  };
}

}  // namespace zorvi::server::py_tts
