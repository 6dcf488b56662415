#include "server/batched_asr/routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/asr_common/audio_pieces.h"
#include "server/asr_common/out_encoder.h"
#include "server/asr_common/posted_collect.h"
#include "server/batched_asr/batched_asr_module.h"
#include "server/batched_asr/model_loop.h"
#include "server/batched_asr/posted_audio.h"
#include "server/batched_asr/posted_reply.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/queries.h"
#include "server/protocol/rejection.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/http/utils.h"
#include "server/session/api_key.h"
#include "server/session/send_loop.h"
#include "server/session/session_loops.h"
#include "server/session/upgrade.h"
#include "server/runtime/sync.h"
#include "server/runtime/task.h"

namespace zorvi::server::batched_asr {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";
constexpr std::uint32_t kStreamRate = 24000;

}  // namespace

asio::awaitable<void> send_asr_error_frame(const std::shared_ptr<WebSocketSession>& socket,
                                           std::string message) {
  // Named values, not temporaries, around the co_await: g++ 12 frees those twice.
  const asr::OutMsg error = asr::out::Error{std::move(message)};
  asr::OutMsgEncoder encode;
  const std::string_view bytes = encode(error);
  co_await socket->send_binary(bytes);
}

std::vector<asr::InMsg> input_pieces(asr::InMsg message) {
  std::vector<asr::InMsg> pieces;
  if (auto* audio = std::get_if<asr::in::Audio>(&message)) {
    for (auto& piece : asr::split_audio(std::move(audio->pcm)))
      pieces.emplace_back(asr::in::Audio{std::move(piece)});
    return pieces;
  }
  if (auto* ogg = std::get_if<asr::in::OggOpus>(&message); ogg && ogg->data.size() > kMaxOggPiece) {
    for (std::size_t at = 0; at < ogg->data.size(); at += kMaxOggPiece) {
      const auto end = std::min(ogg->data.size(), at + kMaxOggPiece);
      pieces.emplace_back(asr::in::OggOpus{{ogg->data.begin() + static_cast<std::ptrdiff_t>(at),
                                            ogg->data.begin() + static_cast<std::ptrdiff_t>(end)}});
    }
    return pieces;
  }
  pieces.push_back(std::move(message));
  return pieces;
}

namespace {

asio::awaitable<void> recv_loop(std::shared_ptr<WebSocketSession> socket, Sender<asr::InMsg> in_tx,
                                std::size_t batch_idx) {
  auto last_binary = std::chrono::steady_clock::now();
  const auto long_timed_out = [&] {
    return std::chrono::steady_clock::now() - last_binary > kLongTimeout;
  };
  for (;;) {
    std::optional<std::optional<WebSocketSession::Message>> next;
    try {
      next = co_await with_timeout(socket->read(), kShortTimeout);
    } catch (...) {
      if (!long_timed_out()) throw;
    }
    if (!next) {
      if (!long_timed_out()) {
        ZLOG_INFO(kBatchedAsrLogTarget, "recv loop short timeout", {{"batch_idx", batch_idx}});
        co_return;
      }
    } else if (!*next) {
      co_return;  // the client closed
    }
    if (long_timed_out()) {
      ZLOG_INFO(kBatchedAsrLogTarget, "recv loop long timeout", {{"batch_idx", batch_idx}});
      co_return;
    }
    auto& message = **next;
    if (!message.binary) continue;
    last_binary = std::chrono::steady_clock::now();
    try {
      // Waits while the slot's input is full, which slows a fast sender down through TCP.
      for (auto& piece : input_pieces(asr::read_asr_in_msg(message.data))) {
        co_await in_tx.send(std::move(piece));
      }
    } catch (const ChannelClosed&) {
      throw Error("the slot of this connection has been emptied");
    }
  }
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const BatchedAsrModule> module,
                                    AsrStreamingQuery query) {
  ZLOG_INFO(kBatchedAsrLogTarget, "batched-asr ws query", {{"query", log::debug(log_form(query))}});
  metrics::asr_connect().inc();
  std::optional<AcquiredSlot> slot;
  std::exception_ptr failure;
  std::string failure_text;
  try {
    slot = acquire_asr_slot(module->slots());
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (failure) {
    // The client learns why it is not served (the model loop has ended), then the route logs.
    co_await send_asr_error_frame(socket, failure_text);
    std::rethrow_exception(failure);
  }
  if (!slot) {
    ZLOG_ERROR(kBatchedAsrLogTarget, "no free channels");
    co_await send_asr_error_frame(socket, "no free channels");
    co_return;
  }
  ZLOG_INFO(kBatchedAsrLogTarget, "batched-asr channel", {{"batch_idx", slot->batch_idx}});
  co_await slot->in_tx.send(asr::in::Init{});
  // Owned until both end, which is when the connection ends.
  SessionLoops loops(co_await asio::this_coro::executor);
  loops.start("recv_loop", recv_loop(socket, std::move(slot->in_tx), slot->batch_idx));
  loops.start("send_loop", send_loop(socket, std::move(slot->out_rx), asr::OutMsgEncoder{}));
  socket.reset();
  slot.reset();
  co_await loops.join_all();
}

asio::awaitable<HttpResponse> serve_streaming(HttpRequest& request,
                                              std::shared_ptr<const BatchedAsrModule> module,
                                              std::shared_ptr<const Config> config) {
  co_return accept_query_and_upgrade<AsrStreamingQuery>(
      request, config->authorized_ids, "handling batched asr-streaming query",
      read_asr_streaming_query, "asr",
      [module = std::move(module)](std::shared_ptr<WebSocketSession> socket,
                                   const AsrStreamingQuery& query) {
        return handle_socket(std::move(socket), module, query);
      });
}

// A posted file can decode to hundreds of megabytes: at most one decodes per worker thread.
AsyncSemaphore& posted_decode_permits() {
  static AsyncSemaphore permits(std::max<std::size_t>(1, Runtime::current().num_workers()));
  return permits;
}

// Decodes on the blocking pool under a decode permit. The job owns the body and the permit,
// so a request abandoned meanwhile leaves neither behind in use.
asio::awaitable<std::vector<float>> decode_posted(std::shared_ptr<const std::string> body) {
  auto permit = std::make_shared<SemaphorePermit>(co_await posted_decode_permits().acquire());
  auto decoding = spawn_blocking(Runtime::current().blocking(),
                                 [body = std::move(body), permit = std::move(permit)]() mutable {
                                   std::vector<float> samples = posted_audio(*body);
                                   permit.reset();
                                   return samples;
                                 });
  co_return co_await decoding.join();
}

asio::awaitable<std::vector<asr::OutMsg>> transcribe(const BatchedAsrModule& module,
                                                     std::shared_ptr<const std::string> body) {
  ZLOG_INFO(kBatchedAsrLogTarget, "batched-asr post query");
  std::optional<AcquiredSlot> slot;
  for (int failures = 0;;) {
    try {
      slot = acquire_asr_slot(module.slots());
    } catch (const std::exception& e) {
      ZLOG_ERROR(kBatchedAsrLogTarget, "no free channels",
                 {{"err", log::display(current_error_full())}});
      throw;
    }
    if (slot) break;
    if (++failures > kPostSlotRetries) {
      ZLOG_ERROR(kBatchedAsrLogTarget, "no free channels after 1000 tries");
      throw Error("no free channels");
    }
    co_await sleep_for(kPostRetryDelay);
  }
  ZLOG_INFO(kBatchedAsrLogTarget, "batched-asr channel", {{"batch_idx", slot->batch_idx}});
  try {
    co_await slot->in_tx.send(asr::in::Init{});
    std::vector<float> samples = co_await decode_posted(std::move(body));
    const std::size_t n = samples.size();
    // Each message is a named value moved into the send: g++ 12 frees a temporary holding a
    // buffer that is built inside a co_await expression twice.
    std::vector<asr::InMsg> messages;
    messages.emplace_back(asr::in::Audio{std::move(samples)});
    messages.emplace_back(asr::in::Marker{0});
    messages.emplace_back(asr::in::Audio{std::vector<float>(kPostSilenceSamples, 0.0f)});
    for (auto& message : messages) co_await slot->in_tx.send(std::move(message));
    asr::PostedMessages collected = co_await asr::collect_until_marker(
        slot->out_rx, post_marker_wait(n), "timed out waiting for the transcription");
    if (!collected.marker) throw Error("the transcription ended before its end marker");
    co_return std::move(collected.messages);
  } catch (const ChannelClosed&) {
    throw Error("the slot of this request has been emptied");
  }
}

asio::awaitable<HttpResponse> serve_post(HttpRequest& request,
                                         std::shared_ptr<const BatchedAsrModule> module,
                                         std::shared_ptr<const Config> config) {
  ZLOG_INFO(kRouteTarget, "handling asr post query", {{"len", request.body.size()}});
  if (!header_key_accepted(request.headers, config->authorized_ids))
    co_return HttpResponse::empty(401);
  auto transcription =
      transcribe(*module, std::make_shared<const std::string>(std::move(request.body)));
  // Built apart from the co_await: g++ 12 frees a temporary inside a co_await expression twice.
  auto reply =
      posted_transcription_reply(request.client, std::move(transcription), kBatchedAsrLogTarget);
  co_return co_await std::move(reply);
}

}  // namespace

std::chrono::steady_clock::duration post_marker_wait(std::size_t samples_at_24k) {
  const double audio_seconds = static_cast<double>(samples_at_24k) / kStreamRate;
  return std::chrono::seconds(60) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(4.0 * audio_seconds));
}

Handler batched_asr_streaming_handler(std::shared_ptr<const BatchedAsrModule> module,
                                      std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_streaming(request, module, config);
  };
}

Handler batched_asr_post_handler(std::shared_ptr<const BatchedAsrModule> module,
                                 std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_post(request, module, config);
  };
}

}  // namespace zorvi::server::batched_asr
