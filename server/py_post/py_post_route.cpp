/*
 * Turns a posted audio body into one query for the model loop and sends the encoded embedding
 * back. After the key check the body is decoded on the blocking pool, and the samples are queued
 * with the sending half of a one-shot channel. The request then waits for the reply or the
 * client's departure, whichever comes first. The handler shares one module and one configuration
 * among its requests.
 */
#include "server/py_post/py_post_route.h"

#include <utility>

#include "server/batched_asr/posted_audio.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/tts_messages.h"
#include "server/py_post/py_post_module.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"
#include "server/session/api_key.h"

namespace zorvi::server::py_post {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

using Reply = std::shared_ptr<const VoiceEmbedding>;

// Nothing when the client leaves before the model answers: the reply's receiving end goes
// with it, so the model loop finds nobody to answer and goes on with the next query.
asio::awaitable<std::optional<std::string>> embed(const PyPostModule& module, std::string body,
                                                  const ClientPresence& client) {
  auto channel = oneshot<Reply>();
  auto decoding = spawn_blocking(Runtime::current().blocking(),
                                 [body = std::move(body)] { return decode_voice_sample(body); });
  std::vector<float> pcm = co_await decoding.join();
  module.send(VoiceQuery{std::move(pcm), std::move(channel.first)});
  Reply reply;
  std::vector<asio::awaitable<void>> waits;
  // The receiver and the result are parameters, not captures: a coroutine keeps its parameters,
  // while captures would go with the temporary closure. Both refer to locals of embed, which stay
  // in place during the wait.
  waits.push_back([](auto& receiver, Reply& out) -> asio::awaitable<void> {
    out = co_await receiver.recv();
  }(channel.second, reply));
  waits.push_back(client.wait_gone());
  const FirstDone done = co_await first_of(std::move(waits));
  if (done.error) std::rethrow_exception(done.error);
  // Index 1 is the second wait pushed, the client's departure; with index 0 the first wait has
  // filled reply.
  if (done.index == 1) co_return std::nullopt;
  msgpack::Buffer bytes;
  write_voice_msg(reply->embeddings, reply->shape, bytes);
  co_return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<HttpResponse> serve(HttpRequest& request,
                                    std::shared_ptr<const PyPostModule> module,
                                    std::shared_ptr<const Config> config) {
  ZLOG_INFO(kRouteTarget, "handling py-post query");
  if (!header_key_accepted(request.headers, config->authorized_ids)) {
    co_return HttpResponse::empty(401);
  }
  metrics::py_post_connect().inc();
  std::optional<std::string> message;
  try {
    auto embedding = embed(*module, std::move(request.body), request.client);
    message = co_await std::move(embedding);
    if (!message) {
      ZLOG_INFO(kRouteTarget, "client gone, embedding dropped");
      co_return HttpResponse::empty(503);
    }
  } catch (...) {
    // The message stays empty here, which leads to the 500 below.
    ZLOG_ERROR(kRouteTarget, "py-post", {{"err", log::display(current_error_full())}});
  }
  if (!message) co_return HttpResponse::empty(500);
  co_return HttpResponse::with_type(200, "application/octet-stream", std::move(*message));
}

}  // namespace

std::vector<float> decode_voice_sample(const std::string& body) {
  std::vector<float> samples = batched_asr::posted_audio(body);
  // A 3-second file gives 72000 samples and gets 168000 zeros behind them; a longer one loses its
  // tail.
  samples.resize(kVoiceSampleLength, 0.0f);
  return samples;
}

Handler py_post_handler(std::shared_ptr<const PyPostModule> module,
                        std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve(request, module, config);
  };
}

}  // namespace zorvi::server::py_post
