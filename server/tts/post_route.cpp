/*
 * Answers a posted synthesis request with a WAV body or a JSON reply. The handler starts one
 * coroutine per request, which parses the body, checks the key and the step limit, and resolves
 * the voice before it waits for the module's synthesis lock. The model runs while the permit is
 * held, and the reply is built after its release. Each stage that fails answers at once, so later
 * stages can rely on the earlier ones.
 */
#include "server/tts/post_route.h"

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/session/api_key.h"
#include "server/logging/log.h"
#include "server/protocol/json_bodies.h"
#include "server/protocol/rejection.h"
#include "server/protocol/reply_json.h"
#include "server/tts/request_limits.h"
#include "server/tts/synthesis_setup.h"
#include "server/tts/tts_module.h"
#include "server/http/utils.h"

namespace zorvi::server {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

HttpResponse rejection_reply(const Rejection& r) {
  return HttpResponse::with_type(static_cast<unsigned>(r.status()), Rejection::kContentType,
                                 r.body());
}

asio::awaitable<HttpResponse> serve_post(HttpRequest& request,
                                         std::shared_ptr<const TtsModule> module,
                                         std::shared_ptr<const Config> config) {
  // Declared outside the try because the checks, the synthesis and the choice of reply all read it
  // later.
  std::optional<tts::TtsQuery> query;
  try {
    query = read_tts_query_request(request.headers.get("content-type"), request.body);
  } catch (const Rejection& r) {
    co_return rejection_reply(r);
  }
  ZLOG_INFO(kRouteTarget, "handling tts query Json(" + log_form(*query) + ")");
  if (!header_key_accepted(request.headers, config->authorized_ids))
    co_return HttpResponse::empty(401);
  // Called only for the Rejection it throws; the step count it returns is dropped. A request
  // without max_seq_len is checked with the default step count.
  try {
    // Bounded before the permit is taken: a refused request never waits for the module.
    checked_max_seq_len(query->max_seq_len, kDefaultPostedSteps, module->parts().max_seq_len_cap);
  } catch (const Rejection& r) {
    co_return rejection_reply(r);
  }

  std::optional<TtsSynthesis> result;
  // Carries an error out of the try blocks below, so that its reply is built after the handler has
  // ended.
  std::optional<HttpError> failure;
  // The voice files are read and decoded before the permit: that work holds no one else up.
  std::optional<VoiceChoice> voice;
  try {
    voice = resolve_voice(module->parts(), synthesis_choices(*query));
  } catch (const std::exception& e) {
    failure.emplace(e);
  }
  if (failure) co_return error_reply(*failure);
  {
    // Held to the end of this block, so one request's synthesis excludes the others that need the
    // lock, but building the reply does not.
    SemaphorePermit permit = co_await module->synthesis_lock().acquire();
    // A client that left while the request waited gets no synthesis: nobody would read it.
    if (request.client.gone()) {
      ZLOG_INFO(kRouteTarget, "client gone before the synthesis started");
      co_return HttpResponse::empty(503);
    }
    try {
      // Run on this runtime worker: its kernel threads go with the synthesis.
      const KernelThreadsRelease release;
      result = module->run(*query, std::move(voice));
    } catch (const std::exception& e) {
      // Only recorded here: the error reply is made after the block, once the permit has been
      // given back.
      failure.emplace(e);
    }
  }
  if (failure) co_return error_reply(*failure);

  ZLOG_INFO(kRouteTarget, "ok " + std::to_string(result->wav.size()));
  // An absent return_timestamps counts as false and gives the plain WAV.
  if (query->return_timestamps.value_or(false)) {
    co_return HttpResponse::with_type(200, "application/json",
                                      write_tts_post_reply_json(TtsPostReply{
                                          std::move(result->wav), std::move(result->transcript)}));
  }
  co_return HttpResponse::with_type(200, "audio/wav",
                                    std::string(result->wav.begin(), result->wav.end()));
}

}  // namespace

Handler tts_post_handler(std::shared_ptr<const TtsModule> module,
                         std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    // The coroutine takes its own copies of both shared pointers, which keeps the module and the
    // configuration alive while it is suspended. The request is held by reference and must outlive
    // the coroutine.
    return serve_post(request, module, config);
  };
}

}  // namespace zorvi::server
